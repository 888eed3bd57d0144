// The file system as the kept disk, write-back and the trace need it: the
// few calls each host provides (posix/file_system.h, win32/file_system.h;
// an in-memory fake in tests/), below the rules of where a kept disk lives,
// how a leftover is set aside and what is said of it
// (files/kept_disk_session.h), of write-back's temporary files
// (files/temp_files.h) and of the trace's file (host/trace.h), which
// are written once above them. Every failure is a Result, its reason in the
// host's words; its Cause tells the few failures the rules act on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host_files.h"
#include "host/result.h"

// A file as its host knows it, whatever name reaches it: device and inode
// on POSIX, volume serial number and file index on Windows.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What stands under a name, the name not followed when it is a symbolic link.
struct FileEntry {
  FileIdentity identity;
  /// A file (POSIX: a regular file; Windows: anything but a folder).
  bool regular = false;
  /// The user's (POSIX: owned by the effective user; Windows: always).
  bool own = true;
  /// Empty when the file is the user's own and no one else may write it;
  /// otherwise why not, naming whose it is: "owned by nobody (uid 65534),
  /// not by you (root)", "writable by other users (mode 0666)". For a file
  /// not `own`, it names the owner.
  std::string foreign;
  /// How many names (hard links) the file has.
  unsigned links = 1;
};

// The host's names of the calls that a failure names ("fdatasync: ...").
struct HostCalls {
  const char* lock;
  const char* sync;
  const char* reserve;
};

// How the user's usual shell takes a word (see shell_word).
enum class Quoting { posix_shell, cmd };

// The names of write-back's temporary files: ".hedra-", six characters of
// `alphabet` (the host's: one case only where names are taken without
// regard to case), then ".tmp~" (files/temp_files.h).
struct TempNames {
  const char* alphabet;
};

// A file the process has open; closed by the destructor.
class OpenedFile {
 public:
  virtual ~OpenedFile() = default;
  /// The file's identity.
  virtual FileIdentity identity() const = 0;
  /// As FileEntry::foreign, of the file open.
  virtual std::string foreign() const = 0;
  /// What the file open is, as FileSystem::entry tells of a name.
  virtual FileEntry entry() const = 0;
  /// Locks the file against every other process that locks it, without
  /// waiting, until it is closed; Cause::in_use when another holds it
  /// (POSIX: flock; Windows: the unshared open already is the lock).
  virtual Result<void> lock() = 0;
  /// The file from its start, at most `limit` bytes.
  virtual Result<std::vector<uint8_t>> read(size_t limit) = 0;
  /// Writes all `size` bytes at `offset`.
  virtual Result<void> write_at(size_t offset, const uint8_t* data, size_t size) = 0;
  /// Writes all `size` bytes after those written so far.
  virtual Result<void> append(const uint8_t* data, size_t size) = 0;
  /// Sets the file's modification time to the local time `time`, converted
  /// as the host converts its local time (POSIX: mktime, then futimens;
  /// Windows: TzSpecificLocalTimeToSystemTime, then SetFileTime); its other
  /// times are left as they are.
  virtual Result<void> set_modified(const LocalTime& time) = 0;
  /// Makes what was written or stored survive a power cut: a kept disk's
  /// data (POSIX: fdatasync), a temporary file's data and all else of it
  /// (POSIX: fsync).
  virtual Result<void> sync() = 0;
  /// Closes the file, as far as writing goes, with what the close reports;
  /// a lock of it lasts until the object goes.
  virtual Result<void> close() = 0;
  /// Reserves the file's first `size` bytes on the disk and maps them, so
  /// that store() is a copy into memory, no system call. False when the host
  /// does not (no reservation there, or no mapping): every store is then a
  /// write_at. A failure when the space cannot be had.
  virtual Result<bool> map(size_t size) = 0;
  /// Copies `size` bytes into the mapping at `offset`, once map() gave true;
  /// false when the file no longer reaches that far (cut short under the
  /// process), where a plain copy would fault.
  virtual bool store(size_t offset, const uint8_t* data, size_t size) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// Creates `path` as a new file for reading and writing that only the
  /// user may open (POSIX: mode 0600; Windows: an access list of the user
  /// alone), never through a symbolic link. Cause::exists when anything
  /// stands under the name, Cause::denied when the directory refuses it.
  virtual Result<std::unique_ptr<OpenedFile>> create_new(const std::string& path) = 0;
  /// Opens the existing regular file `path`, never through a symbolic link
  /// or reparse point, for writing too when `write`. Cause::absent,
  /// Cause::not_a_file (a link, folder, device), Cause::denied (not so for
  /// this user), Cause::in_use (Windows: open in another process).
  virtual Result<std::unique_ptr<OpenedFile>> open_existing(const std::string& path, bool write) = 0;
  /// Creates `path` new for writing, as the user's new files are made
  /// (POSIX: mode 0666 less the umask), never through a symbolic link, and
  /// locks it for as long as the object lives, past close(), so that a later
  /// process can tell it from one left by a killed writer. Cause::exists
  /// when the name is taken, Cause::exhausted when no more files may be open.
  virtual Result<std::unique_ptr<OpenedFile>> create_temp(const std::string& path) = 0;
  /// Opens `path` for appending text to (never through a symbolic link or
  /// reparse point, never a device or FIFO that would hold the process),
  /// created when new readable and writable by the user alone (Windows: with
  /// the folder's usual permissions). POSIX: reached as a link's name is on a
  /// reopen, through no directory another user may change the entries of
  /// and no symbolic link of theirs; the name itself a symbolic link is
  /// refused, Cause::not_a_file.
  virtual Result<std::unique_ptr<OpenedFile>> open_log(const std::string& path) = 0;
  /// What stands under `path`.
  virtual Result<FileEntry> entry(const std::string& path) = 0;
  /// What write-back may do with the name `name` of the current directory,
  /// as the host creates it (see created_name): HostEntry::absent or
  /// HostEntry::writable, or a failure with why it is left alone, in the
  /// host's words ("a directory is in the way", "a device name of Windows").
  virtual Result<HostEntry> inspect(const std::string& name) = 0;
  /// Gives the new file `file` the permission bits of the regular file
  /// `old` (setuid, setgid and sticky off) and, where the host allows, its
  /// owner and group; nothing where the host keeps no such bits (Windows).
  virtual Result<void> take_over(OpenedFile& file, const std::string& old) = 0;
  /// Renames `from` to `to` only if nothing stands under `to`; Cause::exists
  /// when something does. `held`, if any, is the open file that `from`
  /// names: a host that cannot rename an open file closes it first (Windows).
  virtual Result<void> rename_new(const std::string& from, const std::string& to, OpenedFile* held) = 0;
  /// Renames `from` over `to`, replacing whatever file `to` names, the
  /// rename itself on the disk once it returns where the host can.
  virtual Result<void> rename_over(const std::string& from, const std::string& to) = 0;
  /// Removes `path`. With `held`, only while `path` still names that file
  /// (POSIX), which a host that cannot remove an open file closes first
  /// (Windows).
  virtual Result<void> remove(const std::string& path, OpenedFile* held) = 0;
  /// Removes `path` at once, allocating nothing, `held` as for remove but
  /// not checked: async-signal-safe, and safe from the break's own thread
  /// (Windows), for a break or an end short of memory.
  virtual void remove_at_once(const char* path, OpenedFile* held) = 0;
  /// Writes `size` bytes of `text` to standard error at once, allocating
  /// nothing and as they are (no line ends added); async-signal-safe.
  virtual void say_at_once(const char* text, size_t size) = 0;
  /// The names in `directory` (a full path; "" for the current one).
  virtual Result<std::vector<std::string>> list(const std::string& directory) = 0;
  /// Makes the entries of `directory` ("" for the current one) survive a
  /// power cut (nothing where a rename is written through).
  virtual Result<void> sync_directory(const std::string& directory) = 0;
  /// Holds back the break (POSIX: the signals that end or halt the process;
  /// Windows: the break's own thread) until release_breaks, while a record
  /// that the break reads is being changed. Safe in the break itself.
  virtual void hold_breaks() = 0;
  /// Lets the break through again.
  virtual void release_breaks() = 0;
  /// A number that differs between processes and calls: the seed of a
  /// temporary file's name, whose uniqueness comes from create_temp.
  virtual uint64_t unique_seed() = 0;
  /// The current directory as a full path.
  virtual Result<std::string> current_directory() = 0;
  /// The user's state directory for kept disks (POSIX:
  /// $XDG_STATE_HOME/hedra-server or ~/.local/state/hedra-server; Windows:
  /// %LOCALAPPDATA%\hedra-server), made when missing with `create`, and
  /// checked (POSIX: a directory of the user's own that no one else may
  /// write). The reason names the directory or what is missing.
  virtual Result<std::string> state_directory(bool create) = 0;
  /// Done when the current directory can hold a kept disk; otherwise a
  /// failure with why not, worded to follow "the current directory ": "is
  /// writable by other users (mode 0777)", "cannot be written (Permission
  /// denied)". Windows tells nothing ahead: a create that is refused there
  /// says it.
  virtual Result<void> current_directory_fit() = 0;

  /// Between a directory and a name: '/' or '\\'.
  virtual char separator() const = 0;
  /// The characters after which a link's own name begins: "/" on POSIX,
  /// ":\\/" on Windows ("\\.\COM3").
  virtual const char* link_separators() const = 0;
  /// How the user's shell takes a word.
  virtual Quoting quoting() const = 0;
  /// The names a failure of lock, sync or map is given.
  virtual const HostCalls& calls() const = 0;
  /// How write-back's temporary files are named.
  virtual const TempNames& temp_names() const = 0;
  /// Whether a text file's lines end in CR LF (Windows) rather than LF.
  virtual bool crlf_lines() const = 0;
};

/// The name a file gets on the host: a trailing dot is dropped (README. is
/// created as README), as Windows drops it itself and a POSIX user would.
std::string created_name(const std::string& host_name);

/// `word` as one word for the host's usual shell, for a command line the
/// user may copy: as it stands when nothing in it needs quoting, otherwise
/// in single quotes (POSIX) or cmd's double quotes.
std::string shell_word(const FileSystem& files, const std::string& word);
