// Who may change what: the checks by which the server decides to trust a
// path, a link's on a reopen and the kept disk's place.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

/// True for the server's user and root.
bool trusted_owner(uid_t uid);

/// True when users besides the owner may add, rename or remove entries of
/// the directory `dir`: it is writable by group or others and not sticky.
bool others_may_change_entries(const struct stat& dir);

/// True when `fd` is the file that `name` names now (not followed when it
/// is a symbolic link).
bool names_file(const char* name, int fd);
