// An in-memory current directory for write-back: records the files that end
// up in it, and can be told to hold entries that must be left alone or to
// fail any step of writing a file. Deterministic; no OS calls.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/host_files.h"

class FakeHostFiles : public HostFiles {
 public:
  // The step at which writing the file for a name fails.
  enum class Fault { create, write, sync, close, rename, sync_directory };

  std::map<std::string, std::string> files;  // regular writable files: name -> content
  std::set<std::string> refused;             // entries to leave alone (links, directories, read-only)
  std::map<std::string, Fault> faults;       // by the name the temporary file is to replace
  long capacity = -1;                        // bytes all writes together may store; -1 no limit

  std::map<std::string, LocalTime> modified;  // the time each placed file was given, by name
  bool refuse_times = false;                  // set_modified fails
  // The files' numbers (an inode each), given as files come to stand under
  // a name: an edit saved as a new file gets a new one.
  std::map<std::string, uint64_t> numbers;

  std::vector<std::string> calls;   // "create NAME", "rename NAME", "remove", ... in order
  std::vector<std::string> misuse;  // calls made out of order; a test expects none
  int temps_created = 0;
  long bytes_written = 0;

  bool has_temp() const { return temp_exists_; }
  const std::string& temp_content() const { return temp_; }

  Result<HostEntry> inspect(const std::string& name) override {
    calls.push_back("inspect " + name);
    if (refused.count(name)) return fail("");
    return files.count(name) ? HostEntry::writable : HostEntry::absent;
  }

  // "create NAME" for a file that is to replace NAME, "create NAME as new"
  // for one that is to stand beside whatever NAME holds.
  Result<void> create_temp(const std::string& name, bool replacing) override {
    calls.push_back("create " + name + (replacing ? "" : " as new"));
    if (temp_exists_) misuse.push_back("create with a temporary file pending");
    if (fault_for(name, Fault::create)) return fail("");
    temp_exists_ = temp_open_ = true;
    temp_number_ = ++last_number_;
    temp_.clear();
    temp_time_.reset();
    target_ = name;
    ++temps_created;
    return done();
  }

  Result<void> write(const uint8_t* data, size_t size) override {
    if (!temp_open_) misuse.push_back("write without an open temporary file");
    if (fault_for(target_, Fault::write)) return fail("");
    size_t stored = size;
    if (capacity >= 0) stored = std::min<size_t>(size, static_cast<size_t>(capacity - bytes_written));
    temp_.append(reinterpret_cast<const char*>(data), stored);
    bytes_written += static_cast<long>(stored);
    return stored == size ? done() : fail("");
  }

  // Not among the calls: the order is checked by its own tests.
  Result<void> set_modified(const LocalTime& time) override {
    if (!temp_open_) misuse.push_back("time set without an open temporary file");
    if (refuse_times) return fail("");
    temp_time_ = time;
    return done();
  }

  Result<void> sync() override {
    calls.push_back("sync");
    if (!temp_open_) misuse.push_back("sync without an open temporary file");
    return step(Fault::sync);
  }

  Result<void> close() override {
    calls.push_back("close");
    if (!temp_open_) misuse.push_back("close without an open temporary file");
    temp_open_ = false;
    return step(Fault::close);
  }

  Result<void> rename_over(const std::string& name) override {
    calls.push_back("rename " + name);
    if (!temp_exists_ || temp_open_) misuse.push_back("rename without a closed temporary file");
    if (name != target_) misuse.push_back("rename over another name than created for");
    const Result<uint64_t> standing = file_number(name);
    if (watch_) watch_->renaming(temp_number_, standing.ok(), standing ? *standing : 0);
    if (fault_for(name, Fault::rename)) return fail("");
    place(name);
    return done();
  }

  void watch_renames(RenameWatch* watch) override { watch_ = watch; }

  Result<uint64_t> file_number(const std::string& name) override {
    if (!files.count(name)) return fail("", Cause::absent);
    if (!numbers.count(name)) numbers[name] = ++last_number_;
    return numbers[name];
  }

  /// A file saved under `name` as a new file, as many editors save.
  void save_as_new(const std::string& name, const std::string& content) {
    files[name] = content;
    numbers[name] = ++last_number_;
  }

  // A rename fault for the name created for fails this too.
  Result<Placed> place_new(const std::string& name) override {
    calls.push_back("place " + name);
    if (!temp_exists_ || temp_open_) misuse.push_back("place without a closed temporary file");
    if (fault_for(target_, Fault::rename)) return fail("");
    if (files.count(name) || refused.count(name)) return Placed::taken;
    place(name);
    return Placed::placed;
  }

  void remove_temp() override {
    calls.push_back("remove");
    temp_exists_ = temp_open_ = false;
  }

  Result<void> sync_directory() override {
    calls.push_back("sync_directory");
    return step(Fault::sync_directory);
  }

 private:
  // The temporary file takes the name, and its time if it was given one.
  void place(const std::string& name) {
    files[name] = temp_;
    numbers[name] = temp_number_;
    modified.erase(name);
    if (temp_time_) modified[name] = *temp_time_;
    temp_exists_ = false;
  }

  bool fault_for(const std::string& name, Fault step) const {
    auto it = faults.find(name);
    return it != faults.end() && it->second == step;
  }

  // A step on the temporary file, failing at its fault (with no reason).
  Result<void> step(Fault fault) const { return fault_for(target_, fault) ? Result<void>(fail("")) : done(); }

  std::string temp_;
  std::optional<LocalTime> temp_time_;
  uint64_t temp_number_ = 0;
  uint64_t last_number_ = 1000;
  RenameWatch* watch_ = nullptr;
  std::string target_;
  bool temp_exists_ = false;
  bool temp_open_ = false;
};
