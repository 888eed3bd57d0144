// The codeset of the locale that the environment names, asked by taking that
// locale for a moment and then putting the program's own back: the program
// stays in the C locale, so that nothing else changes with the user's locale
// (fnmatch, say, would match the names of the files to load by characters
// instead of bytes). It is asked once, at start-up, before any thread.
// (newlocale would spare the moment, but glibc loses memory in it wherever
// LOCPATH is set.)
#include "posix/text_encoding.h"

#include <langinfo.h>
#include <locale.h>

HostCodesets locale_codesets() {
  const std::string own = setlocale(LC_CTYPE, nullptr);
  std::string codeset = "ANSI_X3.4-1968";  // the C locale's, where the environment's is not to be had
  if (setlocale(LC_CTYPE, "")) {
    codeset = nl_langinfo(CODESET);
    setlocale(LC_CTYPE, own.c_str());
  }
  return {codeset, codeset};
}
