#include "posix/ownership.h"

#include <unistd.h>

// The sticky bit, which POSIX leaves to its XSI option; every system that
// has one gives it this value.
#ifndef S_ISVTX
#define S_ISVTX 01000
#endif

bool trusted_owner(uid_t uid) { return uid == 0 || uid == geteuid(); }

bool others_may_change_entries(const struct stat& dir) {
  return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dir.st_mode & S_ISVTX) == 0;
}

bool names_file(const char* name, int fd) {
  struct stat held {}, named {};
  return fstat(fd, &held) == 0 && lstat(name, &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}
