// A rename that never replaces what stands under the new name.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

/// Renames `from` to `to` only if nothing stands under `to`, atomically
/// (Linux's renameat2 with RENAME_NOREPLACE). -1 with errno EEXIST when the
/// name is taken; ENOSYS, EINVAL or ENOTSUP where the system or the file
/// system has no such rename, and the caller falls back to link and unlink.
inline int rename_no_replace(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#else
  (void)from;
  (void)to;
  errno = ENOSYS;
  return -1;
#endif
}
