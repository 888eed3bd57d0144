/*
 * Turns a Windows error code into the system's message, trimmed at its end, or into the bare
 * number.
 */
#include "win32/error_text.h"

std::string error_text(DWORD code) {
  char text[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                           sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
  // Also reached when trimming left nothing.
  if (n == 0) return "error " + std::to_string(code);
  return std::string(text, n);
}
