// Write-back against the real file system of a POSIX host, in a fresh
// directory, through TempFiles over the POSIX file system.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disk/disk_image.h"
#include "disk/fat12.h"
#include "files/temp_files.h"
#include "files/write_back.h"
#include "posix/file_system.h"
#include "write_back_fixture.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as "", just like an empty one, so tests that expect "" also
// check the listing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The stream is a temporary, closed at the end of its statement, so the content is written before
// chmod() sets the mode. Setting it afterwards gives exactly `mode`, whatever the umask, and lets
// a read-only file be filled first.
void write_file(const fs::path& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << content;
  chmod(path.c_str(), mode);
}

// lstat() describes a symbolic link itself, not its target. The mask 07777 keeps the setuid,
// setgid and sticky bits along with the permissions; a missing file gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Gives each test an empty directory as its current one, since write-back puts files there under
// relative names. The umask is fixed at 022 so that the expected mode of a new file, 0666 less 022
// = 0644, does not depend on who runs the tests.
class WriteBackOnDisk : public WriteBack {
 protected:
  void SetUp() override {
    WriteBack::SetUp();
    char pattern[] = "/tmp/hedra-wb-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    home_ = fs::current_path();
    fs::current_path(dir_);
    old_umask_ = umask(022);
  }
  void TearDown() override {
    umask(old_umask_);
    // The process leaves the directory before it is removed, and later tests start from the place
    // they expect.
    fs::current_path(home_);
    fs::remove_all(dir_);
  }
  // The names in the directory, temporary files included.
  std::set<std::string> listing() const {
    // Only the top level is listed, and a symbolic link appears under its own name, even when its
    // target is missing.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    return names;
  }
  // TempFiles lives only for this call, so its destructor has run before a test looks at the
  // directory.
  void run_posix() {
    TempFiles host(posix_file_system());
    write_back(console, host);
  }
  fs::path dir_, home_;
  mode_t old_umask_ = 0;
};

time_t modified_at(const fs::path& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mtime;
}

// The entry's local time is converted by the time zone's rules for its
// date: daylight saving time in July, not in January. A replaced file takes
// the new time too.
TEST_F(WriteBackOnDisk, FilesTakeTheLocalTimeOfTheirEntries) {
  const char* old_tz = getenv("TZ");
  // A copy is kept because setenv() may overwrite or free the string that getenv() returned.
  const std::string saved_tz = old_tz ? old_tz : "";
  // The zone is spelled out as a rule, so the test needs no time zone database: five hours behind
  // UTC, four between the second Sunday of March and the first Sunday of November.
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  tzset();
  write_file("WINTER.TXT", "older");
  put_chain({5});
  put_entry(0, "SUMMER", "TXT", 10);
  put_entry_time(0, fat_date(2024, 7, 1), fat_time(12, 34, 56));
  put_entry(1, "WINTER", "TXT", 10);
  put_entry_time(1, fat_date(2023, 1, 15), fat_time(8, 0, 0));
  put_entry(2, "UNDATED", "TXT", 10);
  // The third entry has no time put in, so its file keeps the moment of writing, which must lie
  // between this reading and the one after the run.
  const time_t before = time(nullptr);
  run_posix();
  // 12:34:56 in July is daylight time, so four hours are added.
  EXPECT_EQ(modified_at("SUMMER.TXT"), 1719851696);  // 16:34:56 UTC
  // 08:00:00 in January is standard time, so five hours are added.
  EXPECT_EQ(modified_at("WINTER.TXT"), 1673787600);  // 13:00:00 UTC
  EXPECT_GE(modified_at("UNDATED.TXT"), before);
  EXPECT_LE(modified_at("UNDATED.TXT"), time(nullptr));
  if (old_tz) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // The C library keeps the zone it last read, so the restored variable takes effect only through
  // tzset().
  tzset();
}

TEST_F(WriteBackOnDisk, NewFilesAndReplacedOne) {
  // At 128 bytes a cluster, 300 bytes take clusters 5 and 6 whole and 44 bytes of 7. Both entries
  // start at cluster 5, so README's 100 bytes are the beginning of the same data.
  put_chain({5, 6, 7});
  write_file("OLD.TXT", "older content", 0600);
  put_entry(0, "OLD", "TXT", 300);
  put_entry(1, "README", "", 100);
  run_posix();
  EXPECT_EQ(console.out, HALTED + writing("OLD.TXT") + writing("README.") + "done.\n");
  EXPECT_EQ(listing(), (std::set<std::string>{"OLD.TXT", "README"}));  // the trailing dot is dropped
  EXPECT_EQ(read_file("OLD.TXT"), expected({5, 6, 7}, 300));
  EXPECT_EQ(mode_of("OLD.TXT"), 0600u);  // a private file stays private
  EXPECT_EQ(read_file("README"), expected({5}, 100));
  EXPECT_EQ(mode_of("README"), 0644u);  // 0666 less the umask, like any new file
}

// Each name is already held by something that write-back must not replace: a read-only file, a
// link with and without a target, a directory and a FIFO. A refusal concerns its own entry only,
// and the run still ends with "done."
TEST_F(WriteBackOnDisk, EntriesInTheWayAreLeftAlone) {
  put_chain({5});
  fs::create_directory("other");
  write_file("other/target", "target content");
  write_file("RO.TXT", "read-only content", 0444);
  fs::create_symlink("other/target", "LINK.TXT");
  fs::create_symlink("other/missing", "DANGLING.TXT");
  fs::create_directory("DIR.TXT");
  ASSERT_EQ(mkfifo("FIFO.TXT", 0644), 0);
  int k = 0;
  for (const char* name : {"RO", "LINK", "DANGLING", "DIR", "FIFO"}) put_entry(k++, name, "TXT", 10);
  const std::set<std::string> before = listing();
  run_posix();
  EXPECT_EQ(console.out, HALTED + cant_open("RO.TXT") + cant_open("LINK.TXT") + cant_open("DANGLING.TXT") +
                             cant_open("DIR.TXT") + cant_open("FIFO.TXT") + "done.\n");
  // An unchanged listing also shows that no temporary file was left behind by the refusals.
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(read_file("RO.TXT"), "read-only content");
  EXPECT_EQ(read_file("other/target"), "target content");
  EXPECT_EQ(fs::read_symlink("LINK.TXT"), "other/target");
  // Following the dangling link would have created this file.
  EXPECT_FALSE(fs::exists("other/missing"));
}

// A backslash is an ordinary character in a POSIX file name, yet the entry is refused here too.
// All three entries fail, and the directory stays empty.
TEST_F(WriteBackOnDisk, BackslashNameCreatesNothing) {
  put_chain({5});
  put_entry(0, "A\\B", "TXT", 10);
  put_entry(1, "..", "", 10);  // gives "...", which would be ".." here
  put_entry(2, "", "", 10);    // gives ".", which would be no name at all
  run_posix();
  EXPECT_EQ(console.out, HALTED + cant_open("A\\B.TXT") + cant_open("...") + cant_open(".") + "done.\n");
  EXPECT_EQ(listing(), std::set<std::string>{});
}

TEST_F(WriteBackOnDisk, FullDiskKeepsOlderFileAndGoesOn) {
  // Twelve clusters of 128 bytes hold 1536, enough for the largest entry's 1500, so the chain is
  // sound and only the size limit can stop the write.
  put_chain({5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  write_file("BIG.DAT", "older big");
  put_entry(0, "BIG", "DAT", 1500);
  put_entry(1, "NEW", "DAT", 1200);
  put_entry(2, "SMALL", "DAT", 100);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limit = saved;
  // A file size limit of 1000 bytes plays the full disk: 1500 and 1200 bytes do not fit, 100 do.
  // Only the soft limit is lowered, so it can be raised again without privileges.
  limit.rlim_cur = 1000;
  // Writing past the limit also raises SIGXFSZ, which would end the process by default; ignored,
  // it leaves write() to fail with an error.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  run_posix();
  // The limit holds for the whole process, so it is lifted before the checks, whose own output may
  // go to a file.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(console.out, HALTED + writing("BIG.DAT", "disk full. Skip this file\n") +
                             writing("NEW.DAT", "disk full. Skip this file\n") + writing("SMALL.DAT") + "done.\n");
  // BIG.DAT is still the older file and NEW.DAT does not exist: a failed write neither replaces a
  // file nor leaves a partial one.
  EXPECT_EQ(listing(), (std::set<std::string>{"BIG.DAT", "SMALL.DAT"}));
  EXPECT_EQ(read_file("BIG.DAT"), "older big");
  EXPECT_EQ(read_file("SMALL.DAT"), expected({5}, 100));
}

TEST_F(WriteBackOnDisk, DamagedChainGoesBesideTheFileAndPastAPlantedLink) {
  put_chain({5}, 6);  // cluster 6 holds no data
  const std::string report(1300, 'r');
  write_file("REPORT.TXT", report, 0600);
  fs::create_symlink("victim", "REPORT.1.TXT");  // where the first new name would be
  // The last argument is the first cluster. Cluster 8 is not in the chain, so no byte of the 1300
  // can be had; the two entries after it start at 5 and get that one cluster, 128 of their 300
  // bytes.
  put_entry(0, "REPORT", "TXT", 1300, 8);
  put_entry(1, "NOTES", "", 300, 5);
  put_entry(2, "NOTES", "", 300, 5);
  run_posix();
  EXPECT_EQ(console.out, HALTED +
                             writing("REPORT.TXT", "damaged chain, 0 of 1300 bytes, written to \"REPORT.2.TXT\"\n") +
                             writing("NOTES.", "damaged chain, 128 of 300 bytes\n") +
                             writing("NOTES.", "damaged chain, 128 of 300 bytes, written to \"NOTES.1\"\n") + "done.\n");
  // Salvaged data does not replace a file. REPORT.TXT exists and REPORT.1.TXT is taken by the
  // link, so number 2 is used. The first NOTES finds its name free and takes it; the second then
  // has to become NOTES.1.
  EXPECT_EQ(listing(), (std::set<std::string>{"REPORT.TXT", "REPORT.1.TXT", "REPORT.2.TXT", "NOTES", "NOTES.1"}));
  EXPECT_EQ(read_file("REPORT.TXT"), report);
  EXPECT_EQ(mode_of("REPORT.TXT"), 0600u);
  EXPECT_EQ(fs::read_symlink("REPORT.1.TXT"), "victim");
  // The planted link was passed over, not written through, so its target was never made.
  EXPECT_FALSE(fs::exists("victim"));
  EXPECT_EQ(read_file("REPORT.2.TXT"), "");
  EXPECT_EQ(mode_of("REPORT.2.TXT"), 0644u);  // a new file, like any other
  EXPECT_EQ(read_file("NOTES"), expected({5}, 128));
  EXPECT_EQ(read_file("NOTES.1"), expected({5}, 128));
}

uid_t owner_of(const fs::path& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_uid;
}

gid_t group_of(const fs::path& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_gid;
}

// Root could write anyone's file; the file stays its owner's all the same.
TEST_F(WriteBackOnDisk, ReplacedFileKeepsItsOwnerAndGroup) {
  // Only root may give a file to another user, and the test needs files that are not its own.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const uid_t other_user = 65534;  // nobody
  const gid_t other_group = 65534;
  put_chain({5});
  write_file("PRIV.TXT", "private", 0600);
  write_file("SUID.BIN", "program", 06755);
  write_file("KEPT.TXT", "kept");
  for (const char* name : {"PRIV.TXT", "SUID.BIN", "KEPT.TXT"}) ASSERT_EQ(chown(name, other_user, other_group), 0);
  ASSERT_EQ(chmod("SUID.BIN", 06755), 0);  // chown cleared the bits
  put_entry(0, "PRIV", "TXT", 100);
  put_entry(1, "SUID", "BIN", 100);
  put_entry(2, "NEW", "TXT", 100);
  put_entry(3, "KEPT", "TXT", 100, 8);  // damaged: stands beside as a new file
  run_posix();
  EXPECT_EQ(read_file("PRIV.TXT"), expected({5}, 100));
  EXPECT_EQ(mode_of("PRIV.TXT"), 0600u);
  EXPECT_EQ(owner_of("PRIV.TXT"), other_user);
  EXPECT_EQ(group_of("PRIV.TXT"), other_group);
  EXPECT_EQ(mode_of("SUID.BIN"), 0755u);  // the handheld's bytes do not run as the owner
  EXPECT_EQ(owner_of("SUID.BIN"), other_user);
  // A file with no predecessor belongs to the user who runs the program, here root.
  EXPECT_EQ(owner_of("NEW.TXT"), 0u);
  EXPECT_EQ(read_file("KEPT.TXT"), "kept");
  EXPECT_EQ(owner_of("KEPT.TXT"), other_user);
  // The file beside is new, so it does not inherit the owner of the one it stands next to.
  EXPECT_EQ(owner_of("KEPT.1.TXT"), 0u);
}

// Opens descriptors until none is left; closes them when destroyed.
class DescriptorsUsedUp {
 public:
  // The soft limit is lowered to 64 first, so that a few dozen opens are enough whatever the
  // system allows. The loop ends at the first open() that fails; from then on any call that needs
  // a new descriptor fails with EMFILE.
  DescriptorsUsedUp() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
  }
  ~DescriptorsUsedUp() {
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // A copy would close the same descriptor numbers a second time, by then perhaps belonging to
  // other files.
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// The sanitizers' own checks need descriptors, and fail once none is left.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WHEN_SANITIZED() GTEST_SKIP() << "the sanitizers need descriptors of their own"
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SKIP_WHEN_SANITIZED() GTEST_SKIP() << "the sanitizers need descriptors of their own"
#endif
#endif
#ifndef SKIP_WHEN_SANITIZED
// An expression that does nothing, so that the macro followed by a semicolon is a statement in
// either case.
#define SKIP_WHEN_SANITIZED() (void)0
#endif

TEST_F(WriteBackOnDisk, DescriptorHeldInReserveLetsWriteBackWorkWithNoneLeft) {
  SKIP_WHEN_SANITIZED();
  put_chain({5});
  put_entry(0, "A", "TXT", 10);
  put_entry(1, "B", "TXT", 10);
  // The reserve must be taken while descriptors can still be had, before the block below uses them
  // up.
  ASSERT_TRUE(prepare_write_back(posix_file_system()));
  EXPECT_EQ(listing(), std::set<std::string>{});  // the probe is gone
  {
    DescriptorsUsedUp none_left;
    // Two entries are written, so the reserve has to serve again after the first file and not just
    // once.
    run_posix();
  }
  // The checks stand outside the block because listing() needs a descriptor of its own to read the
  // directory.
  EXPECT_EQ(console.out, HALTED + writing("A.TXT") + writing("B.TXT") + "done.\n");
  EXPECT_EQ(listing(), (std::set<std::string>{"A.TXT", "B.TXT"}));
}

TEST_F(WriteBackOnDisk, NoDescriptorForTheReserveIsReported) {
  // UndefinedBehaviorSanitizer checks the type of a virtual call's object
  // once, through a pipe of its own: made here, while descriptors are left.
  (void)posix_file_system().unique_seed();
  {
    DescriptorsUsedUp none_left;
    EXPECT_EQ(prepare_write_back(posix_file_system()).why(),
              "no file descriptor left for write-back (Too many open files)");
  }
  EXPECT_EQ(listing(), std::set<std::string>{});
  // The earlier failure is not final: with descriptors free again, the same call succeeds.
  EXPECT_TRUE(prepare_write_back(posix_file_system()));
  TempFiles host(posix_file_system());  // takes the reserve back
  ASSERT_TRUE(host.create_temp("X", false));
}

TEST_F(WriteBackOnDisk, PendingTemporaryFileIsRemovedOnABreakOrAtTheEnd) {
  {
    TempFiles host(posix_file_system());
    ASSERT_TRUE(host.create_temp("A.TXT", true));
    const uint8_t bytes[] = {1, 2, 3};
    ASSERT_TRUE(host.write(bytes, sizeof bytes));
    EXPECT_EQ(listing().size(), 1u);
    // The file is removed while `host` still counts on it, so its destructor afterwards has to
    // cope with a file already gone.
    remove_pending_temp_file();  // what the break handler does
    EXPECT_EQ(listing(), std::set<std::string>{});
  }
  {
    TempFiles host(posix_file_system());
    ASSERT_TRUE(host.create_temp("B.TXT", true));
    // Nothing is called here before the block ends; the destructor alone must remove the file.
    EXPECT_EQ(listing().size(), 1u);
  }
  EXPECT_EQ(listing(), std::set<std::string>{});
}

}  // namespace
