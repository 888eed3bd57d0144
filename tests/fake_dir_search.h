// An in-memory host file system for the import tests: files by full path,
// each able to misbehave the way a real file can between the search, the
// measurement and the copy.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_path_rules.h"
#include "host/dir_search.h"

struct FakeHostFileSpec {
  std::string data;          // the bytes a read delivers
  int64_t measured = -1;     // what length() reports; -1: data.size()
  bool fail_open = false;    // found by the search, but will not open
  int64_t fail_read_at = -1;  // a read that reaches this offset fails
};

// Paths are taken apart and names matched by `rules`: shell-style ones unless
// a test names others (the DOS rules, say).
class FakeDirSearch : public DirSearch {
 public:
  explicit FakeDirSearch(const PathRules& rules = FakePathRules::instance()) : rules_(rules) {}
  const PathRules& rules() const override { return rules_; }

  // Adds or replaces the file at `path` ("dir/name" or "name").
  FakeHostFileSpec& add(const std::string& path, std::string data = {}) {
    FakeHostFileSpec& spec = files[path];
    spec.data = std::move(data);
    return spec;
  }

  std::unique_ptr<HostFile> open_file(const std::string& path) override {
    opened.push_back(path);
    auto it = files.find(path);
    if (it == files.end() || it->second.fail_open) return nullptr;
    return std::make_unique<File>(it->second, measured_count);
  }

  std::map<std::string, FakeHostFileSpec> files;
  std::vector<std::string> own;     // paths that lead to the server's own files
  std::vector<std::string> opened;  // every open asked for, in order
  int measured_count = 0;           // how many times a length was taken

 protected:
  // Every file here is regular; a path that is the directory part of a
  // file is a directory.
  Existing existing(const std::string& path) override {
    if (files.count(path)) return Existing::regular_file;
    for (const auto& [file, spec] : files) {
      if (file.size() > path.size() && file.compare(0, path.size(), path) == 0 && file[path.size()] == '/')
        return Existing::other;
    }
    return Existing::none;
  }

  std::vector<std::string> list_matches(const std::string& dir, const std::string& wanted) override {
    std::vector<std::string> matches;
    for (const auto& [path, spec] : files) {
      if (path.compare(0, dir.size(), dir) != 0) continue;
      std::string rest = path.substr(dir.size());
      if (rules_.dir_size(rest) == 0 && rules_.matches(wanted, rest)) matches.push_back(rest);
    }
    return matches;
  }

  bool own_file(const std::string& path) override { return std::count(own.begin(), own.end(), path) > 0; }

 private:
  const PathRules& rules_;

  class File : public HostFile {
   public:
    File(const FakeHostFileSpec& spec, int& measured_count)
        : spec_(spec), measured_count_(measured_count) {}
    int64_t length() override {
      ++measured_count_;
      return spec_.measured >= 0 ? spec_.measured : static_cast<int64_t>(spec_.data.size());
    }
    int read(uint8_t* dst, int count) override {
      int64_t size = static_cast<int64_t>(spec_.data.size());
      int64_t end = std::min<int64_t>(offset_ + count, size);
      if (spec_.fail_read_at >= 0 && end >= spec_.fail_read_at) return -1;
      int n = static_cast<int>(std::max<int64_t>(0, end - offset_));
      std::copy_n(spec_.data.begin() + offset_, n, dst);
      offset_ += n;
      return n;
    }

   private:
    const FakeHostFileSpec& spec_;
    int& measured_count_;
    int64_t offset_ = 0;
  };
};
