#include "posix/kept_place.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "posix/link_path.h"
#include "posix/ownership.h"

namespace {

constexpr mode_t OTHERS_WRITE = S_IWGRP | S_IWOTH;
constexpr char STATE_SUBDIRECTORY[] = "hedra-server";

std::string mode_text(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Whether `a` and `b` name one directory.
bool same_directory(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return a == b ||
         (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino);
}

// HOME as an absolute path, except that root takes only its own home of the
// password database: sudo keeps the invoking user's HOME, and directories
// that root made there would be root's, so that the user's own server could
// no longer keep its disk in them. Empty when there is none.
std::string home_directory() {
  const char* home = getenv("HOME");
  const std::string given = home && home[0] == '/' ? home : "";
  if (geteuid() != 0) return given;
  const passwd* entry = getpwuid(geteuid());
  const std::string own = entry && entry->pw_dir && entry->pw_dir[0] == '/' ? entry->pw_dir : "";
  return !given.empty() && !own.empty() && same_directory(given, own) ? given : own;
}

}  // namespace

std::string user_name(uid_t uid) {
  const passwd* entry = getpwuid(uid);
  return entry && entry->pw_name ? std::string(entry->pw_name) : "uid " + std::to_string(uid);
}

std::string foreign_kept_disk(const struct stat& file) {
  const uid_t me = geteuid();
  if (file.st_uid != me)
    return "owned by " + user_name(file.st_uid) + " (uid " + std::to_string(file.st_uid) + "), not by you (" +
           user_name(me) + ")";
  if (file.st_mode & OTHERS_WRITE) return "writable by other users (mode " + mode_text(file.st_mode) + ")";
  return "";
}

std::string current_directory_unfit() {
  struct stat here {};
  if (stat(".", &here) != 0) return std::string("cannot be examined (") + strerror(errno) + ")";
  if (!trusted_owner(here.st_uid)) return "belongs to " + user_name(here.st_uid) + ", who can rename files in it";
  if (others_may_change_entries(here))
    return "is writable by other users (mode " + mode_text(here.st_mode) + ")";
  if (faccessat(AT_FDCWD, ".", W_OK | X_OK, AT_EACCESS) != 0)
    return std::string("cannot be written (") + strerror(errno) + ")";
  return "";
}

bool state_directory(std::string& path, std::string& error) {
  const char* state = getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') {
    path = std::string(state) + "/" + STATE_SUBDIRECTORY;
    return true;
  }
  const std::string home = home_directory();
  if (home.empty()) {
    error = geteuid() == 0 && getenv("HOME")
                ? "no state directory (HOME is not root's own home, and the password database names none)"
                : "no state directory (neither XDG_STATE_HOME nor HOME is set)";
    return false;
  }
  path = home + "/.local/state/" + STATE_SUBDIRECTORY;
  return true;
}

// Walked as a link's name is on a reopen (posix/link_path.h), each missing
// directory made on the way: another user's directory or symbolic link on
// the way would let them move the kept disks away or point the name
// elsewhere. The directory itself is then opened as it stands, never
// through a symbolic link.
bool usable_state_directory(const std::string& path, bool create, std::string& error) {
  const WalkedPath walked = walk_path(path, WalkEnd::as_is, create ? WalkMake::directories : WalkMake::nothing);
  if (walked.outcome == WalkOutcome::refused) {
    error = path + ": " + walked.why;
    return false;
  }
  if (walked.outcome == WalkOutcome::absent) {
    error = path + ": " + strerror(ENOENT);
    return false;
  }
  const int fd = open(walked.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": " + strerror(errno);
    return false;
  }
  struct stat st {};
  const bool examined = fstat(fd, &st) == 0;
  close(fd);
  if (!examined || st.st_uid != geteuid()) {
    error = path + ": not your own directory";
  } else if (st.st_mode & OTHERS_WRITE) {
    error = path + ": writable by other users (mode " + mode_text(st.st_mode) + ")";
  } else {
    return true;
  }
  return false;
}
