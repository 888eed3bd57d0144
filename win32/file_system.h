// The file system of host/file_system.h through Win32 calls. A file is
// opened without sharing, which is its lock, never through a reparse point;
// a new one gets an access list that lets the user alone in. An open file
// can be neither renamed nor deleted, so that a held file is closed first.
// There is no mapping: each store is one WriteFile at its place.
#pragma once

#include <windows.h>

#include <string>

#include "host/file_system.h"

/// The identity of the file the information describes.
FileIdentity handle_identity(const BY_HANDLE_FILE_INFORMATION& info);

/// The process's one Windows file system.
FileSystem& win32_file_system();
