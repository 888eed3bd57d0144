#include "posix/link_path.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif

#include <deque>
#include <vector>

#include "ports/linux_ports.h"
#include "posix/file_tree.h"

namespace {

// As many as Linux itself follows in one path.
constexpr int MAX_LINKS = 40;

#ifdef PATH_MAX
constexpr size_t LINK_TARGET_MAX = PATH_MAX;
#else
constexpr size_t LINK_TARGET_MAX = 4096;
#endif

// Whether a user other than the server's and root can rename, remove or
// replace the entry (the user's or root's own) in the directory `dir`.
bool others_can_change(const struct stat& dir) {
  return !trusted_owner(dir.st_uid) || others_may_change_entries(dir);  // an owner may chmod it
}

// Puts the components of `path` before those still to follow, in order.
void push_front_components(std::deque<std::string>& pending, const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.emplace_back(path, start, end - start);
    start = end + 1;
  }
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

// The directories followed so far, from the root: every one a real
// directory, so that ".." is the one before.
struct Walk {
  std::vector<std::string> names;
  std::vector<struct stat> dirs;  // the root's first
  std::deque<std::string> pending;
  std::vector<NodeStamp> followed;  // the symbolic links, in order
  int links = 0;

  std::string dir_path() const {
    std::string path;
    for (const std::string& name : names) path += "/" + name;
    return path.empty() ? "/" : path;
  }
  std::string entry_path(const std::string& name) const {
    return names.empty() ? "/" + name : dir_path() + "/" + name;
  }
  void to_root() {
    names.clear();
    dirs.resize(1);
  }
};

WalkedPath refused(std::string why) {
  WalkedPath walked;
  walked.outcome = WalkOutcome::refused;
  walked.why = std::move(why);
  return walked;
}

WalkedPath failed(const std::string& path, int error) {
  if (error == ENOENT) return {};
  return refused(path + ": " + strerror(error));
}

// Why the entry `path` is not followed when another user owns it.
std::string untrusted(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "the symbolic link " + path + " belongs to another user";
  if (S_ISDIR(st.st_mode)) return "other users can change " + path;
  return "owned by another user";
}

// Takes in the target of the symbolic link `path`; a refusal's reason, or
// empty when the walk goes on.
std::string follow_link(Walk& walk, const std::string& path) {
  if (++walk.links > MAX_LINKS) return path + ": " + strerror(ELOOP);
  std::string target(LINK_TARGET_MAX, '\0');
  ssize_t n = readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return path + ": " + strerror(errno);
  if (static_cast<size_t>(n) >= target.size()) return path + ": " + strerror(ENAMETOOLONG);
  target.resize(static_cast<size_t>(n));
  if (target.empty()) return path + ": " + strerror(ENOENT);
  if (target[0] == '/') walk.to_root();
  push_front_components(walk.pending, target);
  return {};
}

// The walk's starting point: the root, which must be no other user's.
bool start_walk(Walk& walk, const std::string& name, WalkedPath& result) {
  std::string absolute = name;
  if (name.empty() || name[0] != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) {
      result = refused(std::string("the current directory: ") + strerror(errno));
      return false;
    }
    absolute = std::string(cwd) + "/" + name;
    free(cwd);
  }
  struct stat root {};
  if (lstat("/", &root) != 0) {
    result = failed("/", errno);
    return false;
  }
  if (!trusted_owner(root.st_uid) || (root.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    result = refused("other users can change /");
    return false;
  }
  walk.dirs.push_back(root);
  push_front_components(walk.pending, absolute);
  return true;
}

// A missing `path`, the next component of `walk`: made a directory when the
// walk makes them and no other user can change the directory it goes in, or
// told as the walk's end. False with `result` set when the walk ends there.
bool make_missing(Walk& walk, const std::string& path, bool last, WalkEnd end, WalkMake make, struct stat& st,
                  WalkedPath& result) {
  const bool may_be_new = make == WalkMake::directories || (last && end == WalkEnd::as_is);
  if (!may_be_new) {
    result = {};
    return false;
  }
  if (others_can_change(walk.dirs.back())) {
    result = refused("other users can change " + walk.dir_path());
    return false;
  }
  if (make == WalkMake::nothing) {
    result = {};
    result.path = path;
    result.last_absent = true;
    return false;
  }
  if ((mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) || lstat(path.c_str(), &st) != 0) {
    result = failed(path, errno);
    return false;
  }
  return true;
}

WalkedPath found(const std::string& path, const struct stat& st) {
  WalkedPath result;
  result.outcome = WalkOutcome::found;
  result.path = path;
  result.device = st;
  return result;
}

}  // namespace

NodeStamp stamp_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_ctim.tv_sec, static_cast<long>(st.st_ctim.tv_nsec)};
}

namespace {

// Goes on past the judged entry `path` (`part` of the name): through a
// symbolic link, into a directory. False when the walk ends there, with
// `result` where it ended: the file found, or why not.
bool go_past(Walk& walk, const std::string& part, const std::string& path, const struct stat& st,
             WalkedPath& result) {
  if (S_ISLNK(st.st_mode)) {
    walk.followed.push_back(stamp_of(st));
    const std::string why = follow_link(walk, path);
    if (why.empty()) return true;
    result = refused(why);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    walk.names.push_back(part);
    walk.dirs.push_back(st);
    return true;
  }
  if (!walk.pending.empty()) {
    result = failed(path, ENOTDIR);
    return false;
  }
  result = found(path, st);
  result.links = std::move(walk.followed);
  return false;
}

}  // namespace

WalkedPath walk_path(const std::string& name, WalkEnd end, WalkMake make) {
  Walk walk;
  WalkedPath result;
  if (!start_walk(walk, name, result)) return result;
  while (!walk.pending.empty()) {
    const std::string part = walk.pending.front();
    walk.pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (!walk.names.empty()) walk.names.pop_back(), walk.dirs.pop_back();
      continue;
    }
    const std::string path = walk.entry_path(part);
    const bool last = walk.pending.empty();
    const bool judged = !last || end == WalkEnd::followed;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return failed(path, errno);
      if (!make_missing(walk, path, last, end, make, st, result)) return result;
    }
    if (judged && !trusted_owner(st.st_uid)) return refused(untrusted(path, st));
    if (others_can_change(walk.dirs.back())) return refused("other users can change " + walk.dir_path());
    if (!judged) return found(path, st);
    if (!go_past(walk, part, path, st, result)) return result;
  }
  if (end == WalkEnd::as_is && !walk.names.empty()) return found(walk.dir_path(), walk.dirs.back());
  return refused("not a terminal");  // the name ends in a directory
}

WalkedPath walk_link_path(const std::string& name) { return walk_path(name, WalkEnd::followed, WalkMake::nothing); }

#ifdef __linux__

namespace {

// The kernel's table, read whole: one driver a line, "name node major
// minors type", where minors is "first-last" or one number.
bool read_driver_table(std::string& table) {
  int fd = open("/proc/tty/drivers", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) table.append(buf, static_cast<size_t>(n));
  close(fd);
  return n == 0 && !table.empty();
}

TerminalDriver driver_kind(const char* type) {
  if (strncmp(type, "system", 6) == 0) return TerminalDriver::alias;
  if (strcmp(type, "pty:master") == 0) return TerminalDriver::master;
  return TerminalDriver::terminal;
}

}  // namespace

TerminalDriver terminal_driver(dev_t device) {
  std::string table;
  if (!read_driver_table(table)) return TerminalDriver::unknown;
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string::npos) end = table.size();
    const std::string line = table.substr(start, end - start);
    start = end + 1;
    unsigned driver_major = 0, first = 0, last = 0;
    char minors[64] = "", type[64] = "";
    if (sscanf(line.c_str(), "%*s %*s %u %63s %63s", &driver_major, minors, type) != 3) continue;
    if (sscanf(minors, "%u-%u", &first, &last) != 2) last = first;
    if (driver_major == major(device) && minor(device) >= first && minor(device) <= last) return driver_kind(type);
  }
  return TerminalDriver::none;
}

// The kernel tells a terminal's session (TIOCGSID, TIOCGPGRP) only to that
// session itself, so the controlling terminal of every process is read from
// /proc/<pid>/stat (tty_nr, the seventh field).
bool is_controlling_terminal(dev_t device, const char*& unknown) {
  DIR* proc = opendir("/proc");
  unknown = proc ? nullptr : "no /proc";
  if (!proc) return false;
  bool found = false;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char path[sizeof "/proc//stat" + sizeof e->d_name];
    snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
      unknown = strerror(errno);  // a process not looked at could be the one
      break;
    }
    if (fd < 0) continue;  // gone meanwhile
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // pid (comm) state ppid pgrp session tty_nr ...; comm may hold anything.
    const char* p = strrchr(buf, ')');
    int pgrp = 0, session = 0, ppid = 0;
    long tty_nr = 0;
    char state = 0;
    if (!p || sscanf(p + 1, " %c %d %d %d %ld", &state, &ppid, &pgrp, &session, &tty_nr) != 5) continue;
    unsigned tty_major = static_cast<unsigned>(tty_nr >> 8) & 0xfff;
    unsigned tty_minor = (static_cast<unsigned>(tty_nr) & 0xff) | ((static_cast<unsigned>(tty_nr) >> 12) & 0xfff00);
    if (tty_nr != 0 && tty_major == major(device) && tty_minor == minor(device)) {
      found = true;
      break;
    }
  }
  closedir(proc);
  return found;
}

namespace {

// Whether a descriptor in the directory `fds` (/proc/<pid>/fd) is `device`.
bool holds_device(const std::string& fds, dev_t device, bool& unknown) {
  DIR* dir = opendir(fds.c_str());
  if (!dir) {
    unknown = errno == EMFILE || errno == ENFILE;
    return false;  // gone meanwhile, or another user's after all
  }
  bool found = false;
  while (dirent* e = readdir(dir)) {
    struct stat st {};
    if (e->d_name[0] != '.' && stat((fds + "/" + e->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
        st.st_rdev == device) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

bool open_by_own_process(dev_t device) {
  DIR* proc = opendir("/proc");
  if (!proc) return true;
  const uid_t user = geteuid();
  const std::string self = std::to_string(getpid());
  bool found = false;
  bool unknown = false;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9' || e->d_name == self) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    struct stat owner {};
    if (stat(dir.c_str(), &owner) != 0 || owner.st_uid != user) continue;
    found = holds_device(dir + "/fd", device, unknown);
    if (found || unknown) break;
  }
  closedir(proc);
  return found || unknown;
}

bool is_pty_slave(dev_t device) { return major(device) >= 136 && major(device) <= 143; }

SerialPort system_port_of(dev_t device) {
  PosixFileTree system;
  return linux_port_of_device(system, major(device), minor(device));
}

#else

// Without Linux's /proc neither the terminal drivers nor anybody's
// controlling terminal can be told: a reopen is refused (the server keeps
// retrying; Ctrl-D still writes back), and device numbers mean nothing known.
TerminalDriver terminal_driver(dev_t) { return TerminalDriver::unknown; }

bool is_controlling_terminal(dev_t, const char*& unknown) {
  unknown = "no /proc";
  return false;
}

bool is_pty_slave(dev_t) { return false; }

bool open_by_own_process(dev_t) { return true; }

SerialPort system_port_of(dev_t) { return {}; }

#endif

SerialPort system_port_at(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return {};
  return system_port_of(st.st_rdev);
}
