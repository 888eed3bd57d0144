// The ANSI code page names the bytes of file names and of the command line
// (the A functions); the console shows its bytes in its output code page,
// which a program without a console does not have (0).
#include "win32/text_encoding.h"

#include <windows.h>

HostCodesets code_page_codesets() {
  const std::string names = "CP" + std::to_string(GetACP());
  const UINT console = GetConsoleOutputCP();
  return {names, console != 0 ? "CP" + std::to_string(console) : names};
}
