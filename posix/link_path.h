// What is at the link's name after a drop, told without opening it. A reopen
// follows the name one component at a time (lstat, readlink), only through
// entries that nobody but the server's user and root can change, and looks
// at the device it ends at with stat alone: opening some devices has an
// effect of its own (a watchdog arms, a tape rewinds, a modem's DTR rises),
// and a terminal another user points the name at must never get the disk.
// The same walk leads to the state directory and the trace's file, so that
// no other user can move either away or point its name elsewhere.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "host/serial_ports.h"
#include "posix/ownership.h"

enum class WalkOutcome {
  found,    // `path` and `device` say where the name ends
  absent,   // some component is missing (a re-plugged adapter not yet back)
  refused,  // for `why`
};

// Which file an entry is, as far as stat tells it: a symbolic link removed
// and made again at the same name is another one (another inode, or a newer
// status change), and so is a pseudo-terminal's slave made anew under a
// number given again.
struct NodeStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  time_t ctime_s = 0;
  long ctime_ns = 0;
  bool operator==(const NodeStamp&) const = default;
};

NodeStamp stamp_of(const struct stat& st);

struct WalkedPath {
  WalkOutcome outcome = WalkOutcome::absent;
  std::string path;        // the name with every symbolic link resolved
  struct stat device {};   // lstat of `path`
  std::vector<NodeStamp> links;  // each symbolic link followed, in order
  std::string why;
  /// absent: only the last component is missing, in a directory that the
  /// walk took whole; `path` names the entry to be made.
  bool last_absent = false;
};

/// Follows `name` (relative to the current directory when it does not begin
/// with '/') from the root, through at most 40 symbolic links. Each symbolic
/// link and the entry at the end must belong to the server's user or root,
/// and every directory on the way must be one that no other user can change
/// the entry of: owned by the user or root, writable by nobody else, or
/// sticky with the entry the user's or root's own. Opens nothing.
WalkedPath walk_link_path(const std::string& name);

/// What walk_path does with the last component of the name.
enum class WalkEnd {
  followed,  // as every other: a symbolic link followed, the entry judged (the link's reopen)
  as_is,     // looked at, not followed nor judged: `device` describes whatever stands there
};

/// How a walk treats a missing component.
enum class WalkMake {
  nothing,      // the walk ends absent
  directories,  // each missing one is made a directory (mode 0700), the last too
};

/// walk_link_path's walk with the rules of every component but the last:
/// the last is treated as `end` says, always in a directory that no other
/// user can change the entry of. With WalkMake::directories each missing
/// directory is made where the walk has reached, so that none is ever made
/// in a directory another user could change, or through their link.
WalkedPath walk_path(const std::string& name, WalkEnd end, WalkMake make);

/// What the kernel's table of terminal drivers (/proc/tty/drivers) says of a
/// character device.
enum class TerminalDriver {
  terminal,  // a serial port, a pseudo-terminal's slave side, a console
  alias,     // /dev/tty, /dev/console, /dev/ptmx, /dev/tty0: other terminals
  master,    // the master side of an old-style pseudo-terminal
  none,      // no terminal driver has this number
  unknown,   // the table cannot be read (not Linux)
};

TerminalDriver terminal_driver(dev_t device);

/// True when `device` is some process's controlling terminal, read from
/// every /proc/<pid>/stat. `unknown`: null, or why that cannot be told ("no
/// /proc", or no descriptor left to read it).
bool is_controlling_terminal(dev_t device, const char*& unknown);

/// True when a process of the server's user other than the server has the
/// character device `device` open, read from every /proc/<pid>/fd (stat
/// alone, which opens nothing); true also when that cannot be told.
bool open_by_own_process(dev_t device);

/// True for a Unix98 pseudo-terminal's slave side, /dev/pts/N.
bool is_pty_slave(dev_t device);

/// What the system's list of serial ports tells of the tty of the character
/// device `device` (linux_port_of_device of ports/linux_ports.h), read from
/// sysfs and /proc; nothing is opened but those files.
SerialPort system_port_of(dev_t device);

/// The same of the device that `path` leads to (stat follows its symbolic
/// links); nothing known (`device` empty) when it leads to no character
/// device.
SerialPort system_port_at(const std::string& path);
