// Windows error codes as the words the user reads.
#pragma once

#include <windows.h>

#include <string>

/// The system's text for the Windows error `code`, without its line end or
/// final full stop; "error N" when the system has none.
std::string error_text(DWORD code);
