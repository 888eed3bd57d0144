// Where a kept disk may be kept, and whose a kept disk is.
//
// A kept disk holds the handheld's files and is written back as they stand,
// so it must be the user's own, in a directory where no other user can
// rename it away or put another file under its name: one that is not
// writable by group or others (or is sticky, where only a file's owner can
// rename or remove it), owned by the user or by root. Where the current
// directory is not such a directory, or the user cannot write into it, the
// disk is kept in the user's state directory instead.
#pragma once

#include <sys/stat.h>

#include <string>

/// Empty when `file`, the status of an opened kept disk, is the user's own:
/// owned by the effective user and writable by no one else. Otherwise why
/// not, naming whose it is: "owned by nobody (uid 65534), not by you (root)",
/// "writable by other users (mode 0666)".
std::string foreign_kept_disk(const struct stat& file);

/// Empty when the current directory can hold the kept disk; otherwise why
/// not: "is writable by other users (mode 0777)", "cannot be written
/// (Permission denied)".
std::string current_directory_unfit();

/// The user's state directory for kept disks, into `path`:
/// $XDG_STATE_HOME/hedra-server when XDG_STATE_HOME is an absolute path,
/// else $HOME/.local/state/hedra-server, where for root HOME counts only
/// when it is root's own home in the password database (that home taken
/// instead). False with the reason in `error` when none can be formed.
bool state_directory(std::string& path, std::string& error);

/// Follows `path` from the root as a link's name is followed on a reopen
/// (walk_path of posix/link_path.h): every directory on the way one that no
/// other user can change the entries of, every symbolic link the user's or
/// root's. With `create`, each missing directory is made on the way, mode
/// 0700. Then checks the directory itself: a directory, not a symbolic link,
/// the user's own, writable by no one else. False with the reason in `error`
/// ("PATH: other users can change /home/bob"). With `create` false, a
/// missing directory is only a false.
bool usable_state_directory(const std::string& path, bool create, std::string& error);

/// The user's name for messages: "ann", or "uid 1000" without one.
std::string user_name(uid_t uid);
