// The file system of host/file_system.h through POSIX calls: files opened
// with O_NOFOLLOW and locked with flock, the kept disk's store a copy into a
// shared mapping whose space posix_fallocate reserved, guarded against a
// file cut short under the server (SIGBUS), and the owner and mode checks
// of posix/kept_place.h.
#pragma once

#include <sys/stat.h>

#include "host/file_system.h"

/// The identity of the file `st` describes.
FileIdentity stat_identity(const struct stat& st);

/// The process's one POSIX file system.
FileSystem& posix_file_system();
