// For the Windows unit tests: each test in a new directory of its own under
// the temporary directory, emptied and removed after it.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>

// Makes a fresh directory the current one, so a test and TearDown() can work with bare file names.
class InScratchDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    GetCurrentDirectoryA(sizeof old_, old_);
    // GetTempPathA ends its result with a backslash, so none is added; the process id keeps
    // simultaneous runs of one test apart.
    dir_ = std::string(temp) + "hedra-test-" + std::to_string(GetCurrentProcessId()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr));
    ASSERT_TRUE(SetCurrentDirectoryA(dir_.c_str()));
  }
  void TearDown() override {
    WIN32_FIND_DATAA found{};
    HANDLE search = FindFirstFileA("*", &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        // DeleteFileA refuses a read-only file, so the attributes are reset first.
        SetFileAttributesA(found.cFileName, FILE_ATTRIBUTE_NORMAL);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveDirectoryA(found.cFileName);
        } else {
          DeleteFileA(found.cFileName);
        }
      } while (FindNextFileA(search, &found));
      FindClose(search);
    }
    // Windows does not remove a directory that is a process's current one, so the test leaves it
    // first.
    SetCurrentDirectoryA(old_);
    RemoveDirectoryA(dir_.c_str());
  }
  // Binary mode keeps "\n" from becoming "\r\n"; the temporary stream closes the file before put()
  // returns.
  static void put(const char* name, const std::string& content) { std::ofstream(name, std::ios::binary) << content; }
  static std::string content(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
  char old_[MAX_PATH]{};
};
