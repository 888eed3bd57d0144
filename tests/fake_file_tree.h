// A read-only file tree in memory for the serial port listing: files and
// symbolic links by their full path, directories made by what lies in them.
// Like the real reader it follows no link: a path through a link names
// nothing here, so a lister that forgets to resolve one finds nothing.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/serial_ports.h"

class FakeFileTree : public FileTreeReader {
 public:
  void file(const std::string& path, const std::string& contents) { files_[path] = contents; }
  void link(const std::string& path, const std::string& target) { links_[path] = target; }

  Result<std::vector<std::string>> list(const std::string& path) override {
    std::set<std::string> names;
    const std::string prefix = path + "/";
    for (const auto* entries : {&files_, &links_}) {
      for (const auto& [entry, _] : *entries) {
        if (entry.compare(0, prefix.size(), prefix) != 0) continue;
        names.insert(entry.substr(prefix.size(), entry.find('/', prefix.size()) - prefix.size()));
      }
    }
    if (names.empty()) return fail("No such file or directory");
    return std::vector<std::string>(names.begin(), names.end());
  }

  Result<std::string> read_small(const std::string& path) override {
    auto it = files_.find(path);
    if (it == files_.end()) return fail("No such file or directory");
    return it->second;
  }

  Result<std::string> link_target(const std::string& path) override {
    auto it = links_.find(path);
    if (it == links_.end()) return fail("Invalid argument");
    return it->second;
  }

 private:
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> links_;
};
