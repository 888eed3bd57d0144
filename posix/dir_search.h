// The host's directory search and file reading on a POSIX system.
#pragma once

#include "host/dir_search.h"

/// The process's one directory search: opendir/readdir over the pattern's
/// directory part, fnmatch with FNM_PERIOD on the final component.
DirSearch& posix_dir_search();
