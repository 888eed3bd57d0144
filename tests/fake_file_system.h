// An in-memory file system under the kept disk: files by the path the code
// names them by ("NAME" in the current directory, "DIR/NAME" elsewhere),
// which live on while open when renamed or removed, as on POSIX; locks, a
// disk that fills up, a file cut short under a mapping, and any call made
// to fail. Deterministic; no OS calls.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/file_system.h"

// Files live in a map from path to shared File, and each open handle shares the File itself, so
// renaming or removing a path changes the map and leaves handles working. Calls that can be made
// to fail ask fault() before they touch a file. The public fields are settings a test makes
// beforehand or records it reads afterwards.
class FakeFileSystem : public FileSystem {
 public:
  // State of the file itself, not of a name or a handle: handles on one File see the same bytes
  // and the same lock.
  struct File {
    std::string bytes;
    // Given by put(), a new number each time, so a file put again at the same path has another
    // identity.
    uint64_t index = 0;
    bool regular = true;
    bool own = true;
    std::string foreign;          // as FileEntry::foreign
    unsigned links = 1;           // its names (hard links)
    bool read_only = false;       // opened for writing: Permission denied
    // Nothing in this class clears it, unlike `locked`, which goes when the handle that took the
    // lock is destroyed.
    bool held_elsewhere = false;  // locked by another process: a running server
    bool locked = false;          // locked by an open file of this process
    std::optional<LocalTime> modified;  // set by set_modified
  };

  // Methods check has() before reading files[path], because operator[] on a missing path would add
  // a null entry.
  std::map<std::string, std::shared_ptr<File>> files;
  /// "CALL PATH" (create, open, lock, read, write, time, sync, close, map,
  /// rename, remove, take over, list) or "CALL *" -> the failure that call gives.
  std::map<std::string, Failure> faults;
  std::string here = "/home/ann/work";
  std::string state = "/home/ann/.state";
  std::string state_refusal;  // when not empty, the state directory cannot be had
  std::string unfit;          // why current_directory_fit fails; empty: it does not
  const char* link_seps = "/";  // what link_separators says (Windows: ":\\/")
  Quoting shell = Quoting::posix_shell;
  bool maps = true;        // whether map() maps
  // Only growth is charged: overwriting bytes already there costs nothing.
  long room = -1;          // bytes that writes may still add; -1 no limit
  std::string said_at_once;
  int syncs = 0;
  int directory_syncs = 0;
  // Creations through create_new() and create_temp() are logged before they can fail, renames and
  // removals through a Result only once they are sure to happen.
  std::vector<std::string> log;  // "create NAME", "rename FROM TO", "remove NAME", ...
  // Every write and store, in order, so that a test can rebuild the file as
  // it stood at any point, a write cut short on the way too.
  struct Written {
    // The name the handle was opened under; a later rename does not change it.
    std::string path;
    size_t offset;
    std::string bytes;
  };
  // Refused writes are left out, so replaying the entries in order gives the bytes that really
  // went in.
  std::vector<Written> written;

  // Sets up a file without asking fault() or writing to the log. A file already at `path` is
  // replaced, not changed: handles open on it keep the old bytes. The reference lets a test set
  // flags on the new one.
  File& put(const std::string& path, const std::string& bytes) {
    auto file = std::make_shared<File>();
    file->bytes = bytes;
    file->index = ++last_index_;
    files[path] = file;
    return *file;
  }
  bool has(const std::string& path) const { return files.count(path) != 0; }
  const std::string& content(const std::string& path) const { return files.at(path)->bytes; }
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto& [path, file] : files) all.push_back(path);
    return all;
  }

  class Open final : public OpenedFile {
   public:
    Open(FakeFileSystem& fs, std::shared_ptr<File> file, std::string path)
        : fs_(fs), file_(std::move(file)), path_(std::move(path)) {}
    ~Open() override {
      // Only the handle that took the lock releases it; otherwise destroying a second handle whose
      // lock() was refused would free the first one's lock.
      if (locking_) file_->locked = false;
    }
    FileIdentity identity() const override { return {1, file_->index}; }
    std::string foreign() const override { return file_->foreign; }
    FileEntry entry() const override {
      return FileEntry{identity(), file_->regular, file_->own, file_->foreign, file_->links};
    }
    Result<void> lock() override {
      if (Result<void> fault = fs_.fault("lock", path_); !fault) return fault;
      // One flag serves all handles, so a second lock() is refused even through the handle that
      // already holds it.
      if (file_->held_elsewhere || file_->locked) return fail("Resource temporarily unavailable", Cause::in_use);
      file_->locked = locking_ = true;
      return done();
    }
    Result<std::vector<uint8_t>> read(size_t limit) override {
      if (Result<void> fault = fs_.fault("read", path_); !fault) return fault.failure();
      const std::string& bytes = file_->bytes;
      return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(std::min(limit, bytes.size())));
    }
    Result<void> write_at(size_t offset, const uint8_t* data, size_t size) override {
      if (Result<void> fault = fs_.fault("write", path_); !fault) return fault;
      std::string& bytes = file_->bytes;
      // With 10 bytes in the file, 4 written at offset 8 grow it by 2, and 4 written at offset 2
      // by 0.
      const size_t grows = offset + size > bytes.size() ? offset + size - bytes.size() : 0;
      // All or nothing: a write that does not fit changes neither the bytes nor `room` and is not
      // recorded.
      if (fs_.room >= 0 && static_cast<long>(grows) > fs_.room) return fail("No space left on device");
      if (fs_.room >= 0) fs_.room -= static_cast<long>(grows);
      fs_.written.push_back({path_, offset, std::string(reinterpret_cast<const char*>(data), size)});
      // Must come before the replace, which throws when `offset` lies past the end; a gap is
      // filled with zeros.
      if (grows) bytes.resize(offset + size);
      bytes.replace(offset, size, reinterpret_cast<const char*>(data), size);
      return done();
    }
    Result<void> append(const uint8_t* data, size_t size) override {
      // Being a write_at(), it meets the "write" fault, the limit of `room` and the record in
      // `written` too.
      return write_at(file_->bytes.size(), data, size);
    }
    Result<void> set_modified(const LocalTime& time) override {
      if (Result<void> fault = fs_.fault("time", path_); !fault) return fault;
      file_->modified = time;
      return done();
    }
    Result<void> sync() override {
      if (Result<void> fault = fs_.fault("sync", path_); !fault) return fault;
      ++fs_.syncs;
      return done();
    }
    // Only reports a fault: the lock stays until the handle is destroyed.
    Result<void> close() override {
      if (Result<void> fault = fs_.fault("close", path_); !fault) return fault;
      return done();
    }
    Result<bool> map(size_t size) override {
      if (Result<void> fault = fs_.fault("map", path_); !fault) return fault.failure();
      // A value, not a failure: the caller is told there is no mapping and can go on without one.
      if (!fs_.maps) return false;
      const uint8_t none = 0;
      // A short file is extended by writing its last byte: for size 100 over 40 bytes, one zero at
      // offset 99 grows it by 60, charged to `room` and recorded in `written`. Size 0 never gets
      // here, so size - 1 cannot wrap.
      if (size > file_->bytes.size()) {
        if (Result<void> reserved = write_at(size - 1, &none, 1); !reserved) return reserved.failure();
      }
      return true;
    }
    // Cut short: the bytes no longer reach that far.
    bool store(size_t offset, const uint8_t* data, size_t size) override {
      // A store never grows the file, so `room` plays no part, and a refused one leaves bytes,
      // record and count as they were.
      if (offset + size > file_->bytes.size()) return false;
      fs_.written.push_back({path_, offset, std::string(reinterpret_cast<const char*>(data), size)});
      file_->bytes.replace(offset, size, reinterpret_cast<const char*>(data), size);
      ++fs_.stores;
      return true;
    }
    const std::shared_ptr<File>& file() const { return file_; }

   private:
    FakeFileSystem& fs_;
    std::shared_ptr<File> file_;
    std::string path_;
    bool locking_ = false;
  };

  int stores = 0;  // copies into a mapping
  uint64_t seed = 0;  // the same seed each time: names differ by the counter alone
  bool crlf = false;
  bool breaks_held = false;
  std::vector<std::string> misuse;  // calls made out of order; a test expects none

  Result<std::unique_ptr<OpenedFile>> create_new(const std::string& path) override {
    log.push_back("create " + path);
    if (Result<void> fault = this->fault("create", path); !fault) return fault.failure();
    if (has(path)) return fail("File exists", Cause::exists);
    put(path, "");
    return std::unique_ptr<OpenedFile>(std::make_unique<Open>(*this, files[path], path));
  }
  // Absent is told before not regular, and that before read-only, which matters only when `write`
  // is asked for.
  Result<std::unique_ptr<OpenedFile>> open_existing(const std::string& path, bool write) override {
    if (Result<void> fault = this->fault("open", path); !fault) return fault.failure();
    if (!has(path)) return fail("No such file or directory", Cause::absent);
    const std::shared_ptr<File>& file = files[path];
    if (!file->regular) return fail("not a regular file", Cause::not_a_file);
    if (write && file->read_only) return fail("Permission denied", Cause::denied);
    return std::unique_ptr<OpenedFile>(std::make_unique<Open>(*this, file, path));
  }
  Result<std::unique_ptr<OpenedFile>> create_temp(const std::string& path) override {
    log.push_back("create temp " + path);
    if (Result<void> fault = this->fault("create", path); !fault) return fault.failure();
    if (has(path)) return fail("File exists", Cause::exists);
    put(path, "");
    auto made = std::make_unique<Open>(*this, files[path], path);
    // The file is handed over already locked, so a "lock" fault makes this call fail too, after
    // the empty file has been put in place.
    if (Result<void> locked = made->lock(); !locked) return locked.failure();
    return std::unique_ptr<OpenedFile>(std::move(made));
  }
  Result<std::unique_ptr<OpenedFile>> open_log(const std::string& path) override {
    if (Result<void> fault = this->fault("open", path); !fault) return fault.failure();
    // An existing log keeps its bytes; only a missing one is made, empty.
    if (!has(path)) put(path, "");
    return std::unique_ptr<OpenedFile>(std::make_unique<Open>(*this, files[path], path));
  }
  Result<HostEntry> inspect(const std::string& name) override {
    // Absence is an ordinary answer here, whereas entry() gives it as a failure.
    if (!has(name)) return HostEntry::absent;
    if (!files[name]->regular) return fail("a directory is in the way");
    return HostEntry::writable;
  }
  Result<void> take_over(OpenedFile&, const std::string& old) override {
    if (Result<void> fault = this->fault("take over", old); !fault) return fault;
    return done();
  }
  Result<void> rename_over(const std::string& from, const std::string& to) override {
    if (Result<void> fault = this->fault("rename", from); !fault) return fault;
    if (!has(from)) return fail("No such file or directory", Cause::absent);
    log.push_back("rename over " + from + " " + to);
    // The File that `to` named before loses that name, but handles open on it still reach its
    // bytes.
    files[to] = files[from];
    files.erase(from);
    return done();
  }
  Result<FileEntry> entry(const std::string& path) override {
    if (!has(path)) return fail("No such file or directory", Cause::absent);
    const File& file = *files[path];
    return FileEntry{{1, file.index}, file.regular, file.own, file.foreign, file.links};
  }
  Result<void> rename_new(const std::string& from, const std::string& to, OpenedFile*) override {
    if (Result<void> fault = this->fault("rename", from); !fault) return fault;
    if (!has(from)) return fail("No such file or directory", Cause::absent);
    // The one difference in outcome from rename_over(): a name already taken is refused and both
    // files stay.
    if (has(to)) return fail("File exists", Cause::exists);
    log.push_back("rename " + from + " " + to);
    files[to] = files[from];
    files.erase(from);
    return done();
  }
  Result<void> remove(const std::string& path, OpenedFile* held) override {
    if (Result<void> fault = this->fault("remove", path); !fault) return fault;
    if (!has(path)) return fail("No such file or directory", Cause::absent);
    // Compares the File, not the path, so a name that meanwhile leads to another file is not
    // removed. The cast requires `held` to be a handle made by this class.
    if (held && static_cast<Open*>(held)->file() != files[path]) return fail("not the file held");
    log.push_back("remove " + path);
    files.erase(path);
    return done();
  }
  // Has no way to report failure: it asks for no fault, and a path that is not there is logged and
  // otherwise ignored.
  void remove_at_once(const char* path, OpenedFile*) override {
    log.push_back(std::string("remove at once ") + path);
    files.erase(path);
  }
  void say_at_once(const char* text, size_t size) override { said_at_once.append(text, size); }
  Result<std::vector<std::string>> list(const std::string& directory) override {
    if (Result<void> fault = this->fault("list", directory); !fault) return fault.failure();
    std::vector<std::string> names;
    // For "DIR" the prefix is "DIR/": "DIR/A" is listed as "A" and "DIR/SUB/B" is skipped. An
    // empty directory name lists the paths without a slash.
    const std::string prefix = directory.empty() ? "" : directory + "/";
    for (const auto& [path, file] : files) {
      if (path.compare(0, prefix.size(), prefix) == 0 && path.find('/', prefix.size()) == std::string::npos)
        names.push_back(path.substr(prefix.size()));
    }
    std::reverse(names.begin(), names.end());  // a directory's order is no order
    return names;
  }
  Result<void> sync_directory(const std::string&) override {
    ++directory_syncs;
    return done();
  }
  void hold_breaks() override {
    // Recorded instead of failing, since the call returns nothing; the test finds it in `misuse`.
    if (breaks_held) misuse.push_back("breaks held twice");
    breaks_held = true;
  }
  void release_breaks() override { breaks_held = false; }
  uint64_t unique_seed() override { return seed; }
  Result<std::string> current_directory() override { return here; }
  Result<std::string> state_directory(bool) override {
    if (!state_refusal.empty()) return fail(state_refusal);
    return state;
  }
  // Both arms of the conditional need one type, so the failure is wrapped in a Result<void>
  // explicitly.
  Result<void> current_directory_fit() override { return unfit.empty() ? done() : Result<void>(fail(unfit)); }
  char separator() const override { return '/'; }
  const char* link_separators() const override { return link_seps; }
  Quoting quoting() const override { return shell; }
  const HostCalls& calls() const override { return CALLS; }
  const TempNames& temp_names() const override { return TEMP_NAMES; }
  bool crlf_lines() const override { return crlf; }

  // A fault for the exact path wins over the "*" one for the same call. It is not used up: the
  // call keeps failing until the test takes the entry out of `faults`.
  Result<void> fault(const std::string& call, const std::string& path) {
    auto it = faults.find(call + " " + path);
    if (it == faults.end()) it = faults.find(call + " *");
    if (it == faults.end()) return done();
    return it->second;
  }

 private:
  // Static, because calls() and temp_names() hand out references that must outlive the call.
  static constexpr HostCalls CALLS = {"flock", "fdatasync", "posix_fallocate"};
  static constexpr TempNames TEMP_NAMES = {"abcdefghijklmnopqrstuvwxyz"};
  // Raised before use and never lowered, so the first file has index 1 and a removed file's index
  // is not given out again.
  uint64_t last_index_ = 0;
};
