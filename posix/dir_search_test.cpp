/*
 * Checks the directory search and its file reading against real files, links, FIFOs and
 * directories. The fixture makes a new directory for each test and keeps its path in `dir`, which
 * the tests put before every name or pattern except where the current directory is meant. Names
 * come back through find_all, which runs one search to its end; contents come through open_file.
 * The search object is the process's single one, so the tests share it.
 */
#include "posix/dir_search.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A fresh directory under TMPDIR, removed with its contents afterwards.
class PosixDirSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp ? tmp : "/tmp") + "/hedra-search-XXXXXX";
    // mkdtemp writes the real name over the X's in the string's own buffer, so `templ` names the
    // directory afterwards.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir = templ + "/";
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  void make_file(const std::string& name, const std::string& data = "") {
    std::ofstream(dir + name, std::ios::binary) << data;
  }

  std::vector<std::string> find_all(const std::string& pattern) {
    std::vector<std::string> names;
    std::string name;
    for (bool found = search.find_first(pattern, name); found; found = search.find_next(name))
      names.push_back(name);
    return names;
  }

  DirSearch& search = posix_dir_search();
  std::string dir;
};

using Names = std::vector<std::string>;

TEST_F(PosixDirSearchTest, RegularFilesInByteOrderOnly) {
  for (const char* name : {"b.txt", "B.txt", "a.txt", "\xe4.txt", "~.txt", "c.bas", ".hidden.txt"})
    make_file(name);
  ASSERT_EQ(mkdir((dir + "sub.txt").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir + "pipe.txt").c_str(), 0644), 0);
  ASSERT_EQ(symlink("a.txt", (dir + "link.txt").c_str()), 0);
  ASSERT_EQ(symlink("sub.txt", (dir + "dirlink.txt").c_str()), 0);
  ASSERT_EQ(symlink("missing", (dir + "dangling.txt").c_str()), 0);

  // Bytes compare as unsigned: B is 0x42, a 0x61, ~ 0x7e, and 0xe4 comes last, where a signed
  // comparison would put it first. The hidden file is missing because a wildcard does not match a
  // leading period.
  EXPECT_EQ(find_all(dir + "*.txt"),
            (Names{"B.txt", "a.txt", "b.txt", "link.txt", "~.txt", "\xe4.txt"}));
  // The pattern also fits "." and "..", which drop out as directories.
  EXPECT_EQ(find_all(dir + ".*"), (Names{".hidden.txt"}));
  EXPECT_EQ(find_all(dir + "?.TXT"), Names{});  // case counts
  EXPECT_EQ(find_all(dir + "sub.txt"), Names{});
  EXPECT_EQ(find_all(dir + "pipe.txt"), Names{});
  EXPECT_EQ(find_all(dir + "c.bas"), Names{"c.bas"});
  EXPECT_EQ(find_all(dir + "link.txt"), Names{"link.txt"});
  EXPECT_EQ(find_all(dir + "dangling.txt"), Names{});
  EXPECT_EQ(find_all(dir + "dirlink.txt"), Names{});
  EXPECT_EQ(find_all(dir), Names{});
  EXPECT_EQ(find_all(dir + "nowhere/*"), Names{});
}

// The shell turns an unquoted *.txt into "[a].txt a.txt": each names one
// file, and only a name that names nothing is a pattern.
TEST_F(PosixDirSearchTest, NameThatExistsIsThatEntryAloneEvenWithWildcards) {
  // "bc" and "x" are what "[b]c" and "[x]" would find if they were taken as patterns.
  for (const char* name : {"[a].txt", "a.txt", "b*", "bc", "x"}) make_file(name);
  ASSERT_EQ(mkdir((dir + "[b]c").c_str(), 0755), 0);
  ASSERT_EQ(symlink("missing", (dir + "[x]").c_str()), 0);
  EXPECT_EQ(find_all(dir + "[a].txt"), Names{"[a].txt"});
  EXPECT_EQ(find_all(dir + "b*"), Names{"b*"});
  EXPECT_EQ(find_all(dir + "[b]c"), Names{});  // a directory: nothing, and not bc
  EXPECT_EQ(find_all(dir + "[x]"), Names{});   // a dangling link: nothing, and not x
  EXPECT_EQ(find_all(dir + "[ab].txt"), Names{"a.txt"});  // names nothing: a pattern
}

TEST_F(PosixDirSearchTest, EmptyDirectoryPartIsTheCurrentDirectory) {
  make_file("only.c");
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  Names found = find_all("*.c");
  // The working directory belongs to the whole process, so it is restored before TearDown removes
  // the one just searched.
  ASSERT_EQ(chdir(here), 0);
  EXPECT_EQ(found, Names{"only.c"});
}

TEST_F(PosixDirSearchTest, OpenReadsRegularFilesAndRefusesTheRest) {
  std::string data(300, 'q');
  data[299] = 'z';
  make_file("f", data);
  ASSERT_EQ(symlink("f", (dir + "l").c_str()), 0);
  for (const char* name : {"f", "l"}) {
    std::unique_ptr<HostFile> file = search.open_file(dir + name);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(file->length(), 300);
    uint8_t buffer[128];
    EXPECT_EQ(file->read(buffer, 128), 128);
    EXPECT_EQ(file->read(buffer, 128), 128);
    // 300 - 2 * 128 leaves 44 bytes, so the 'z' at offset 299 lands at index 43.
    EXPECT_EQ(file->read(buffer, 128), 44);
    EXPECT_EQ(buffer[43], 'z');
    EXPECT_EQ(file->read(buffer, 128), 0);
  }

  // A FIFO with no writer would block an ordinary open for ever.
  ASSERT_EQ(mkfifo((dir + "pipe").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((dir + "d").c_str(), 0755), 0);
  // All three fail the stat test that comes before open, so the FIFO is never opened.
  for (const char* name : {"pipe", "d", "missing"})
    EXPECT_EQ(search.open_file(dir + name), nullptr) << name;
}

}  // namespace
