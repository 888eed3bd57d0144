#include "files/temp_files.h"

#include <cstring>

namespace {

// ".hedra-XXXXXX.tmp~": a stale one is removed without asking, so the name
// must be one that no file of the user's has by chance (".hedra-backup",
// ".hedra-notes1.tmp"), and still short for any file system.
constexpr char TEMP_PREFIX[] = ".hedra-";
constexpr int TEMP_LETTERS = 6;
constexpr char TEMP_SUFFIX[] = ".tmp~";
constexpr int TEMP_ATTEMPTS = 100;
constexpr size_t NAME_ROOM = 32;

// The temporary file being written, kept where the break can reach it.
FileSystem* pending_files = nullptr;
char pending_name[NAME_ROOM];
bool pending = false;
OpenedFile* pending_file = nullptr;

// The start-up's probe, held open for the first temporary file.
std::unique_ptr<OpenedFile> reserve;

// A fresh candidate; uniqueness comes from create_temp.
std::string next_temp_name(FileSystem& files) {
  static unsigned long counter = 0;
  const TempNames& names = files.temp_names();
  const size_t letters = std::strlen(names.alphabet);
  uint64_t mix = files.unique_seed() ^ ++counter * 2654435761UL;
  std::string name = TEMP_PREFIX;
  for (int i = 0; i < TEMP_LETTERS; ++i, mix /= letters) name += names.alphabet[mix % letters];
  return name + TEMP_SUFFIX;
}

// Creates a new temporary file under a name of its own; its name in `name`.
Result<std::unique_ptr<OpenedFile>> new_temp(FileSystem& files, std::string& name) {
  Result<std::unique_ptr<OpenedFile>> made = fail("");
  for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
    name = next_temp_name(files);
    made = files.create_temp(name);
    if (made || made.cause() != Cause::exists) break;
  }
  return made;
}

// A name that next_temp_name makes.
bool temp_file_name(const FileSystem& files, const std::string& name) {
  const size_t prefix = sizeof TEMP_PREFIX - 1;
  if (name.size() != prefix + TEMP_LETTERS + sizeof TEMP_SUFFIX - 1 || name.compare(0, prefix, TEMP_PREFIX) != 0)
    return false;
  const std::string letters = name.substr(prefix, TEMP_LETTERS);
  return letters.find_first_not_of(files.temp_names().alphabet) == std::string::npos &&
         name.compare(prefix + TEMP_LETTERS, std::string::npos, TEMP_SUFFIX) == 0;
}

// While held, the break neither runs nor sees the pending file change.
class BreaksHeld {
 public:
  explicit BreaksHeld(FileSystem& files) : files_(files) { files_.hold_breaks(); }
  ~BreaksHeld() { files_.release_breaks(); }
  BreaksHeld(const BreaksHeld&) = delete;
  BreaksHeld& operator=(const BreaksHeld&) = delete;

 private:
  FileSystem& files_;
};

}  // namespace

void remove_pending_temp_file() {
  if (!pending_files) return;
  pending_files->hold_breaks();
  if (pending) pending_files->remove_at_once(pending_name, pending_file);
  pending = false;
  pending_file = nullptr;
  pending_files->release_breaks();
}

std::unique_ptr<HostFiles> host_files(FileSystem& files) { return std::make_unique<TempFiles>(files); }

Result<void> prepare_write_back(FileSystem& files) {
  if (reserve || pending) return done();
  std::string name;
  Result<std::unique_ptr<OpenedFile>> probe = fail("");
  {
    BreaksHeld held(files);
    probe = new_temp(files, name);
    if (probe) (void)files.remove(name, probe->get());
  }
  if (!probe) {
    const std::string reason = " (" + probe.why() + ")";
    const std::string said = probe.cause() == Cause::exhausted ? "no file descriptor left for write-back"
                                                               : "cannot write into the current directory";
    return fail(said + reason, probe.cause());
  }
  // The probe is the reserve: its file is gone already.
  reserve = std::move(*probe);
  return done();
}

void release_write_back_reserve() {
  reserve.reset();
  // Nothing pending: the file system a break would reach is no longer needed.
  if (pending_files && !pending) pending_files = nullptr;
}

void remove_stale_temp_files(FileSystem& files) {
  Result<std::vector<std::string>> names = files.list("");
  if (!names) return;
  for (const std::string& name : *names) {
    if (!temp_file_name(files, name)) continue;
    Result<std::unique_ptr<OpenedFile>> file = files.open_existing(name, false);
    Result<FileEntry> entry = files.entry(name);
    if (file && entry && entry->own && (*file)->lock()) (void)files.remove(name, file->get());
  }
}

namespace {

// A call made out of its order: no temporary file is in the state it needs.
Failure out_of_order() { return fail(""); }

}  // namespace

Result<HostEntry> TempFiles::inspect(const std::string& name) { return files_.inspect(created_name(name)); }

Result<void> TempFiles::create_temp(const std::string& name, bool replacing) {
  if (temp_ || pending) return out_of_order();
  reserve.reset();  // its descriptor is the temporary file's
  {
    BreaksHeld held(files_);
    std::string temp_name;
    Result<std::unique_ptr<OpenedFile>> made = new_temp(files_, temp_name);
    if (!made) return made.failure();
    if (temp_name.size() >= sizeof pending_name) return fail("");
    temp_ = std::move(*made);
    std::memcpy(pending_name, temp_name.c_str(), temp_name.size() + 1);
    pending_files = &files_;
    pending_file = temp_.get();
    pending = true;
  }
  open_ = true;
  if (!replacing) return done();
  Result<void> taken = files_.take_over(*temp_, created_name(name));
  if (!taken) remove_temp();
  return taken;
}

Result<void> TempFiles::write(const uint8_t* data, size_t size) {
  if (!open_) return out_of_order();
  return temp_->append(data, size);
}

Result<void> TempFiles::set_modified(const LocalTime& time) {
  if (!open_) return out_of_order();
  return temp_->set_modified(time);
}

Result<void> TempFiles::sync() {
  if (!open_) return out_of_order();
  return temp_->sync();
}

Result<void> TempFiles::close() {
  if (!open_) return out_of_order();
  open_ = false;
  return temp_->close();
}

// The temporary file has its name now: nothing is pending.
void TempFiles::placed() {
  pending = false;
  pending_file = nullptr;
  temp_.reset();
}

Result<uint64_t> TempFiles::file_number(const std::string& name) {
  Result<FileEntry> entry = files_.entry(created_name(name));
  if (!entry) return entry.failure();
  return entry->identity.index;
}

// A temporary file the host gave no number is told of to no one.
void TempFiles::tell_watch(const std::string& name) {
  const FileIdentity temp = temp_->identity();
  if (!watch_ || temp == FileIdentity{}) return;
  const Result<uint64_t> replaced = file_number(name);
  watch_->renaming(temp.index, replaced.ok(), replaced ? *replaced : 0);
}

Result<void> TempFiles::rename_over(const std::string& name) {
  if (!temp_ || open_ || !pending) return out_of_order();
  tell_watch(name);
  BreaksHeld held(files_);
  Result<void> renamed = files_.rename_over(pending_name, created_name(name));
  if (renamed) placed();
  return renamed;
}

Result<Placed> TempFiles::place_new(const std::string& name) {
  if (!temp_ || open_ || !pending) return out_of_order();
  BreaksHeld held(files_);
  Result<void> renamed = files_.rename_new(pending_name, created_name(name), nullptr);
  if (renamed) {
    placed();
    return Placed::placed;
  }
  if (renamed.cause() == Cause::exists) return Placed::taken;
  return renamed.failure();
}

void TempFiles::remove_temp() {
  open_ = false;
  BreaksHeld held(files_);
  if (pending) files_.remove_at_once(pending_name, temp_.get());
  placed();
}

Result<void> TempFiles::sync_directory() { return files_.sync_directory(""); }
