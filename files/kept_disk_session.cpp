#include "files/kept_disk_session.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "disk/kept_disk_file.h"
#include "files/kept_disk_contents.h"
#include "files/write_back.h"
#include "host/kept_disk_names.h"

namespace {

constexpr auto& PREFIX = KEPT_DISK_PREFIX;
constexpr auto& SUFFIX = KEPT_DISK_SUFFIX;
constexpr int MAX_NUMBERED = 9999;
constexpr size_t PATH_ROOM = 4096;

// What a break or an end short of memory does with the kept disk, made
// ready while memory is to be had, so that the end only removes or writes.
enum EndState { nothing, unused_file, notice, removing, removed };
std::atomic<int> end_state{nothing};
FileSystem* end_files = nullptr;
std::atomic<OpenedFile*> end_file{nullptr};  // the unused file, held
char unused_path[PATH_ROOM];
char break_notice[2 * PATH_ROOM + 256];
size_t break_notice_length = 0;

// The kept disk of this process, by identity, so that the import never
// takes it for one of the user's files whatever name reaches it.
bool own_known = false;
FileIdentity own_identity;

// The whole file, made without a heap: the start-up must be able to keep
// the disk when memory is short.
uint8_t whole_file[KEPT_FILE_SIZE];

std::string files_text(int count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The last component of `link`: "ttyUSB0" for /dev/ttyUSB0, "COM3" for \\.\COM3.
std::string link_component(const std::string& link, const char* separators) {
  std::string path = link;
  while (path.size() > 1 && std::strchr(separators, path.back())) path.pop_back();
  const size_t at = path.find_last_of(separators);
  const std::string last = at == std::string::npos ? path : path.substr(at + 1);
  return last.empty() ? "link" : last;
}

void set_break_notice(const std::string& text) {
  end_state = nothing;
  break_notice_length = std::min(text.size(), sizeof break_notice - 1);
  std::memcpy(break_notice, text.data(), break_notice_length);
  break_notice[break_notice_length - 1] = '\n';
  end_state = notice;
}

// Renames `from` to the first numbered name that does not exist yet, never
// replacing anything: the name taken, or why none could be.
Result<std::string> rename_to_new_number(FileSystem& files, const std::string& from, OpenedFile* held) {
  Result<void> renamed = fail("");
  for (int n = 1; n <= MAX_NUMBERED; ++n) {
    const std::string to = numbered_kept_disk_name(from, n);
    renamed = files.rename_new(from, to, held);
    if (renamed) return to;
    if (renamed.cause() != Cause::exists) break;
  }
  return renamed.failure();
}

// An existing kept disk, held for as long as it lives.
class HeldDisk final : public HeldKeptDisk {
 public:
  HeldDisk(FileSystem& files, std::string path);
  Status status() const override { return status_; }
  Result<void> held() const override { return held_; }
  Result<std::vector<uint8_t>> read_all() override;
  bool remove() override { return file_ && files_.remove(path_, file_.get()); }
  Result<void> write_at(size_t offset, const uint8_t* data, size_t size) override;
  Result<void> writable() const override { return writable_ ? done() : fail(write_refused_, Cause::denied); }
  OpenedFile* file() { return file_.get(); }

 private:
  void open();
  void refuse(const std::string& foreign);

  FileSystem& files_;
  std::string path_;
  std::unique_ptr<OpenedFile> file_;
  bool writable_ = false;
  std::string write_refused_;  // why it could not be opened for writing
  Status status_ = Status::failed;
  Result<void> held_ = fail("");
};

HeldDisk::HeldDisk(FileSystem& files, std::string path) : files_(files), path_(std::move(path)) {
  open();
  if (!file_) return;
  if (Result<void> locked = file_->lock(); !locked) {
    const bool in_use = locked.cause() == Cause::in_use;
    status_ = in_use ? Status::in_use : Status::failed;
    held_ = in_use ? fail("in use by a running hedra-server", Cause::in_use)
                   : fail(std::string(files_.calls().lock) + ": " + locked.why(), locked.cause());
  } else if (const std::string foreign = file_->foreign(); !foreign.empty()) {
    refuse(foreign);
  } else {
    status_ = Status::held;
    held_ = done();
    return;
  }
  file_.reset();
}

// For writing too, where it can be: a recovery records each file as it comes back.
void HeldDisk::open() {
  Result<std::unique_ptr<OpenedFile>> opened = files_.open_existing(path_, true);
  writable_ = opened.ok();
  if (!opened && opened.cause() == Cause::denied) {
    write_refused_ = opened.why();
    opened = files_.open_existing(path_, false);
  }
  if (opened) {
    file_ = std::move(*opened);
    return;
  }
  const Cause cause = opened.cause();
  status_ = cause == Cause::absent       ? Status::absent
            : cause == Cause::not_a_file ? Status::not_a_file
            : cause == Cause::in_use     ? Status::in_use
                                         : Status::failed;
  held_ = cause == Cause::in_use ? fail("in use by a running hedra-server", cause) : opened.failure();
  // Another user's file that cannot even be read is still named as theirs.
  if (cause != Cause::denied) return;
  if (Result<FileEntry> entry = files_.entry(path_)) refuse(entry->foreign);
}

void HeldDisk::refuse(const std::string& foreign) {
  if (foreign.empty()) return;
  status_ = Status::foreign;
  held_ = fail(foreign + "; not trusted, nothing written", Cause::denied);
}

Result<std::vector<uint8_t>> HeldDisk::read_all() {
  // One byte more than a kept disk has tells a longer file (of either version).
  Result<std::vector<uint8_t>> read = file_->read(KEPT_FILE_SIZE + 1);
  if (!read) return fail("read: " + read.why(), read.cause());
  return read;
}

Result<void> HeldDisk::write_at(size_t offset, const uint8_t* data, size_t size) {
  if (Result<void> can = writable(); !can) return can;
  Result<void> written = file_->write_at(offset, data, size);
  if (written) written = file_->sync();
  return written;
}

bool here_disk_name(const std::string& name, std::string&) {
  return name.size() > sizeof PREFIX + sizeof SUFFIX - 2 && name.compare(0, sizeof PREFIX - 1, PREFIX) == 0 &&
         ends_with(name, SUFFIX);
}

bool state_disk_name_read(const std::string& name, std::string& origin) {
  std::string link;
  return read_state_disk_name(name, link, origin);
}

// The directory the disk `held` came from as recorded in it, or `named`
// (what its name says) when it records none: a name cuts a long directory
// short, the file holds it whole.
std::string recorded_origin(HeldDisk& held, const std::string& named) {
  const Result<std::vector<uint8_t>> bytes = held.read_all();
  if (!bytes || !kept_file_problem(bytes->data(), bytes->size()).empty()) return named;
  const std::string recorded = kept_origin(bytes->data(), bytes->size());
  return recorded.empty() ? named : recorded;
}

// The kept disks of `directory` ("" or a full path) that no running server
// holds, the user's own and others', whose names `accepts` takes; sorted.
// A disk's origin is what its name says, or with `recorded` what the file
// records.
std::vector<FoundKeptDisk> disks_in(FileSystem& files, const std::string& directory,
                                    bool (*accepts)(const std::string&, std::string&), bool recorded) {
  std::vector<FoundKeptDisk> found;
  Result<std::vector<std::string>> names = files.list(directory);
  if (!names) return found;
  for (const std::string& name : *names) {
    FoundKeptDisk disk;
    if (!accepts(name, disk.origin)) continue;
    disk.path = directory.empty() ? name : directory + files.separator() + name;
    HeldDisk held(files, disk.path);
    if (held.status() == HeldKeptDisk::Status::foreign) disk.refused = held.held().why();
    if (recorded && held.status() == HeldKeptDisk::Status::held) disk.origin = recorded_origin(held, disk.origin);
    if (held.status() == HeldKeptDisk::Status::held || !disk.refused.empty()) found.push_back(disk);
  }
  std::sort(found.begin(), found.end(), [](const FoundKeptDisk& a, const FoundKeptDisk& b) { return a.path < b.path; });
  return found;
}

std::string current_directory(FileSystem& files) {
  Result<std::string> here = files.current_directory();
  return here ? *here : ".";
}

}  // namespace

// ---- the process's kept disk at a break and the way out ----

bool is_own_kept_disk(const FileIdentity& identity) { return own_known && identity == own_identity; }

void kept_disk_remove_unused() {
  int expected = unused_file;
  if (!end_state.compare_exchange_strong(expected, removing)) return;
  end_files->remove_at_once(unused_path, end_file.load());
  end_state = removed;
}

void kept_disk_break_notice() {
  kept_disk_remove_unused();
  if (end_state.load() == notice) end_files->say_at_once(break_notice, break_notice_length);
}

// ---- recovery ----

std::vector<FoundKeptDisk> find_kept_disks(FileSystem& files) {
  std::vector<FoundKeptDisk> found = disks_in(files, "", here_disk_name, false);
  if (Result<std::string> state = files.state_directory(false)) {
    const std::string here = current_directory(files);
    for (FoundKeptDisk& disk : disks_in(files, *state, state_disk_name_read, true)) {
      if (disk.origin == here) disk.origin.clear();
      found.push_back(disk);
    }
  }
  return found;
}

std::unique_ptr<HeldKeptDisk> hold_kept_disk(FileSystem& files, const std::string& path) {
  return std::make_unique<HeldDisk>(files, path);
}

// ---- the server's kept disk ----

std::unique_ptr<KeptDisk> keep_disk(FileSystem& files, const std::string& link_name, Console& errors) {
  return std::make_unique<KeptDiskSession>(files, link_name, errors);
}

KeptDiskSession::KeptDiskSession(FileSystem& files, const std::string& link_name, Console& errors)
    : files_(files),
      errors_(errors),
      link_(link_component(link_name, files.link_separators())),
      name_(PREFIX + link_ + SUFFIX),
      directory_(current_directory(files)),
      path_(name_),
      origin_(directory_) {
  end_files = &files;
  if (!choose_place() || !set_aside_leftover()) return;
  create();
}

// The current directory when it can hold the disk; otherwise the user's
// state directory, said in one line on standard error. False, after saying
// so, when neither can.
bool KeptDiskSession::choose_place() {
  const Result<void> fit = files_.current_directory_fit();
  if (fit) return true;
  const std::string& unfit = fit.why();
  Result<std::string> state = files_.state_directory(true);
  if (!state) {
    failed_ = true;
    errors_.print("hedra-server: cannot keep the disk: the current directory " + unfit + ", and " +
                  escaped(state.why()) + "; serving without it\n");
    return false;
  }
  in_state_directory_ = true;
  directory_ = *state;
  name_ = state_disk_name(link_, origin_);
  path_ = in_directory(name_);
  errors_.print("hedra-server: the current directory " + unfit + "; the disk is kept in " + escaped(path_) + "\n");
  return true;
}

// Where the current directory refused the create that its check let
// through (Windows checks nothing ahead): the state directory, if it can
// be had.
bool KeptDiskSession::move_to_state_directory() {
  if (in_state_directory_) return false;
  Result<std::string> state = files_.state_directory(true);
  if (!state) return false;
  in_state_directory_ = true;
  directory_ = *state;
  name_ = state_disk_name(link_, origin_);
  path_ = in_directory(name_);
  errors_.print("hedra-server: the current directory cannot be written; the disk is kept in " + escaped(path_) + "\n");
  return true;
}

std::string KeptDiskSession::in_directory(const std::string& name) const {
  return directory_ + files_.separator() + name;
}

KeptDiskSession::~KeptDiskSession() {
  if (unused_) {
    release();
    Result<void> removed = files_.remove(path_, nullptr);  // the session never began
    (void)removed;
  }
  release();
}

void KeptDiskSession::release() {
  // A break that is removing the unused file may be holding it on its own
  // thread: the process is ending, and the file is left to it.
  if (ends_) {
    ends_ = false;
    end_file = nullptr;
    if (end_state.exchange(nothing) == removing) (void)file_.release();
  }
  file_.reset();
  mapped_ = false;
}

// False, after saying so, when a leftover stays where the disk would go:
// nothing is kept then.
bool KeptDiskSession::set_aside_leftover() {
  HeldDisk old(files_, path_);
  // Anything else under the name is left alone (another user's file is
  // never trusted, nor announced): the disk then takes another name, or
  // creating it fails and says so.
  if (old.status() != HeldKeptDisk::Status::held) return true;
  const Result<std::vector<uint8_t>> read = old.read_all();
  const std::string problem = read ? kept_file_problem(read->data(), read->size()) : read.why();
  // Nothing of the handheld's in it: removed, not set aside.
  if (read && kept_disk_holds_nothing(*read) && old.remove()) return true;
  Result<std::string> kept_as = rename_to_new_number(files_, path_, old.file());
  if (!kept_as) {
    errors_.print("hedra-server: " + escaped(name_) + " is left from a session that did not finish and cannot be set "
                  "aside (" + kept_as.why() + "); it stays as it is\n");
    failed_ = true;
    return false;
  }
  const std::string shown = escaped(*kept_as);
  if (!problem.empty()) {
    errors_.print("hedra-server: " + escaped(name_) + " is no kept disk that this version can read (" + problem +
                  "); it is kept as " + shown + "\n");
  } else {
    errors_.print("hedra-server: a session that did not finish left " + files_text(files_to_write_back(*read)) +
                  " not written back, kept as " + shown + "; recover them with: hedra-recover " +
                  escaped(shell_word(files_, *kept_as)) + "\n");
  }
  return true;
}

// Creates the file under the disk's name or, when a running server holds
// that name or another user's entry stands there, under the first free
// numbered one. A directory or a file of the user's own in the way is left
// alone, and the disk is not kept.
Result<std::unique_ptr<OpenedFile>> KeptDiskSession::create_file() {
  Result<std::unique_ptr<OpenedFile>> made = files_.create_new(path_);
  if (made || made.cause() != Cause::exists) return made;
  Result<FileEntry> standing = files_.entry(path_);
  if (!standing || (standing->own && !standing->regular)) return made;
  const std::string base = path_;
  for (int n = 1; n <= MAX_NUMBERED; ++n) {
    path_ = numbered_kept_disk_name(base, n);
    made = files_.create_new(path_);
    if (made || made.cause() != Cause::exists) break;
  }
  name_ = path_.substr(path_.find_last_of(files_.separator()) == std::string::npos
                           ? 0
                           : path_.find_last_of(files_.separator()) + 1);
  return made;
}

// Made before the banner, so that its cost is not the start-up's: the file
// is there, its space reserved and its pages in memory when the import ends.
// The header of a file being made goes in before anything else, that of its
// version last, and until the session begins any end the server sees
// removes the file: a file cut short on the way, wherever, is one that the
// next start and hedra-recover know to hold nothing.
void KeptDiskSession::create() {
  Result<std::unique_ptr<OpenedFile>> made = create_file();
  if (!made && made.cause() == Cause::denied && move_to_state_directory()) {
    if (!set_aside_leftover()) return;
    made = create_file();
  }
  if (!made) return give_up("create", made.why());
  file_ = std::move(*made);
  own_identity = file_->identity();
  own_known = true;
  unused_ = true;
  if (path_.size() < sizeof unused_path) {
    std::memcpy(unused_path, path_.c_str(), path_.size() + 1);
    end_file = file_.get();
    end_state = unused_file;
    ends_ = true;
  }
  const auto header = kept_header_being_made();
  if (Result<void> locked = file_->lock(); !locked) give_up(files_.calls().lock, locked.why());
  if (Result<void> written = file_ ? file_->write_at(0, header.data(), header.size()) : ::done(); !written)
    give_up("write", written.why());
  if (!file_ || !fill()) {
    Result<void> removed = files_.remove(path_, nullptr);
    (void)removed;
    unused_ = false;
    own_known = false;
  }
}

// The file is mapped where the host can reserve its space: a 'W' is then a
// copy into the page cache, no system call, and the reserved blocks mean
// that a full disk cannot make a later store fault. Elsewhere each store is
// one write.
bool KeptDiskSession::fill() {
  Result<bool> mapped = file_->map(KEPT_FILE_SIZE);
  if (!mapped) {
    give_up(files_.calls().reserve, mapped.why());
    return false;
  }
  mapped_ = *mapped;
  return write_whole();
}

// The header last: until it is in, a file being made reads as such.
bool KeptDiskSession::write_whole() {
  put_kept_file(whole_file, origin_);
  return store(KEPT_HEADER_SIZE, whole_file + KEPT_HEADER_SIZE, sizeof whole_file - KEPT_HEADER_SIZE) &&
         store(0, whole_file, KEPT_HEADER_SIZE);
}

// One store into the file; false, after saying so once, when the disk can
// no longer be kept.
bool KeptDiskSession::store(size_t offset, const uint8_t* data, size_t size) {
  if (mapped_) {
    if (file_->store(offset, data, size)) return true;
    stop_keeping("the file was cut short", "\r");
    return false;
  }
  Result<void> written = file_->write_at(offset, data, size);
  if (written) return true;
  give_up("write", written.why());
  return false;
}

void KeptDiskSession::start() {
  if (!file_ || !write_whole()) return;
  started_ = true;
  unused_ = false;
  pending_ = true;
  set_break_notice("hedra-server: break: nothing was written back; the disk is kept in " + escaped(where()) +
                   "; recover with: " + escaped(recover_command()) + "\n");
  ends_ = true;
}

std::string KeptDiskSession::where() const { return in_state_directory_ ? path_ : in_directory(name_); }

// The command that writes the disk's files back: in the directory the server
// ran in, or, for a disk of the state directory, wherever the user runs it.
std::string KeptDiskSession::recover_command(const std::string& options) const {
  if (in_state_directory_) return "hedra-recover " + options + shell_word(files_, path_);
  const char* cd = files_.quoting() == Quoting::cmd ? "cd /d " : "cd ";
  return cd + shell_word(files_, directory_) + " && hedra-recover " + options + shell_word(files_, name_);
}

void KeptDiskSession::store_sector(uint16_t sector) {
  if (!file_) return;
  const KeptRecord record = kept_record(sector);
  if (store(kept_record_offset(sector), record.data(), record.size())) pending_ = true;
}

void KeptDiskSession::record(int k, KeptBack back) {
  if (!file_) return;
  const auto mark = static_cast<uint8_t>(back);
  if (store(KEPT_BACK_OFFSET + static_cast<size_t>(k), &mark, 1)) pending_ = true;
}

void KeptDiskSession::placing(const KeptPlacing& placing) {
  if (!file_) return;
  const auto bytes = kept_placing_bytes(placing);
  if (store(KEPT_PLACING_OFFSET, bytes.data(), bytes.size())) pending_ = true;
}

void KeptDiskSession::flush() {
  if (!file_ || !pending_) return;
  if (Result<void> synced = file_->sync(); !synced) return give_up(files_.calls().sync, synced.why());
  pending_ = false;
  if (!directory_synced_) {
    // Once, so that the new name survives a power cut as well.
    (void)files_.sync_directory(in_state_directory_ ? directory_ : "");
    directory_synced_ = true;
  }
}

void KeptDiskSession::finish(bool all_done, Console& console) {
  if (!all_done || entries_left_out(*this) > 0) return keep_for_recovery(all_done, console);
  // Also the file of a disk that could no longer be kept, as long as its
  // name still leads to it.
  bool own = file_ != nullptr;
  if (!own && own_known) {
    Result<FileEntry> named = files_.entry(path_);
    own = named && is_own_kept_disk(named->identity);
  }
  if (own) {
    Result<void> removed = files_.remove(path_, file_.get());
    (void)removed;
  }
  own_known = false;
  release();
}

// After a write-back that left something on the disk: where it is kept,
// and how to take what write-back leaves out (a directory, a hidden file):
// as an image that mtools reads, by the same recovery that writes the files
// back.
void KeptDiskSession::keep_for_recovery(bool all_done, Console& console) {
  if (!all_done) leave(console);
  if (!file_ || !started_ || entries_left_out(*this) == 0) return;
  flush();
  const std::string how = std::string("take what was not written back, as an image that mtools reads (mdir -i ") +
                          SUGGESTED_IMAGE + " ::):\n    " +
                          escaped(recover_command(std::string("--image ") + SUGGESTED_IMAGE + " ")) + "\n";
  console.print(all_done ? "The disk is kept in \"" + escaped(where()) + "\"; to " + how : "To " + how);
}

void KeptDiskSession::leave(Console& console) {
  if (!file_) return;
  flush();
  console.print(leave_text());
}

std::string KeptDiskSession::leave_text() const {
  if (!file_ || !started_) return "";
  return kept_disk_leave_text(where(), recover_command(), in_state_directory_);
}

void KeptDiskSession::give_up(const char* call, const std::string& why) { stop_keeping(std::string(call) + ": " + why, ""); }

// Said once; the disk in memory is whole, so service goes on without a copy.
void KeptDiskSession::stop_keeping(const std::string& why, const char* start) {
  release();
  if (failed_) return;
  failed_ = true;
  errors_.print(start + std::string("hedra-server: cannot keep the disk in ") + escaped(path_) + ": " + why +
                "; serving without it\n");
}
