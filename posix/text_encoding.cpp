// The locale's codeset, asked of a locale object of its own (newlocale):
// setlocale would change the program's whole locale, and with it how
// fnmatch matches the names of the files to load.
#include "host/text_encoding.h"

#include <langinfo.h>
#include <locale.h>

HostCodesets host_codesets() {
  std::string codeset = "ANSI_X3.4-1968";  // the C locale's, where the environment's is not to be had
  locale_t named = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (named != static_cast<locale_t>(0)) {
    codeset = nl_langinfo_l(CODESET, named);
    freelocale(named);
  }
  return {codeset, codeset};
}
