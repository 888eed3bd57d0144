// The kept disk's rules against the in-memory file system: where the disk
// lives, how leftovers are set aside and what is said, and how each failure
// of the host ends the keeping, not the service.
#include "files/kept_disk_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "disk/dir_entry.h"
#include "disk/disk_image.h"
#include "disk/fat12.h"
#include "disk/kept_disk_file.h"
#include "fake_file_system.h"
#include "files/kept_disk_contents.h"
#include "fakes.h"

namespace {

constexpr char KEPT[] = ".hedra-ttyUSB0.disk";
constexpr char KEPT_1[] = ".hedra-ttyUSB0.1.disk";
// The name in the state directory is the link's last component, '@', and the directory with each
// '/' written as %2F: /home/ann/work becomes %2Fhome%2Fann%2Fwork. The escaping lets a whole path
// stand as one file name.
constexpr char IN_STATE[] = "/home/ann/.state/ttyUSB0@%2Fhome%2Fann%2Fwork.disk";
using Names = std::vector<std::string>;
using Status = HeldKeptDisk::Status;

// Sessions hold references to `fs` and `errors`, which are members here so that they outlive every
// session a test body makes.
class KeptDiskSessionTest : public ::testing::Test {
 protected:
  // The disk image is shared by the whole process, so each test starts from a blank one; entries
  // left by an earlier test would otherwise change what a session stores and what it says at its
  // end.
  void SetUp() override { init_disk_image(); }

  // Each call makes a new session over the same `fs`, so it meets whatever earlier ones left
  // there. In `kept = session()` the new session is made before the old one is destroyed; reset
  // the pointer first, or the old session still holds its file and the new one takes the next
  // name.
  std::unique_ptr<KeptDiskSession> session() {
    return std::make_unique<KeptDiskSession>(fs, "/dev/ttyUSB0", errors);
  }

  // The handheld saved one file; the server was killed before write-back.
  void leave_a_session_with_one_file() {
    {
      // The file is put into the image before start(), because start() is what writes the whole
      // disk. Leaving the scope after start() destroys the session without finish(), which keeps
      // the file just as a killed server would.
      std::unique_ptr<KeptDiskSession> killed = session();
      DirEntry entry = DirEntry::root(0);
      entry.set_name("SAVED   TXT");
      entry.set_attr(ATTR_ARCHIVE);
      entry.set_first_cluster(2);
      entry.set_size(50);
      fat_build_chain(2, 1);
      killed->start();
    }
    // With the image blank again, what the next session says of the leftover can only come from
    // the kept file. The messages are emptied too, so that tests compare just what that next
    // session says.
    init_disk_image();
    errors.out.clear();
  }

  FakeFileSystem fs;
  FakeConsole errors;
};

// `file` once the first `cut` bytes of `w` are written into it.
std::vector<uint8_t> written_up_to(std::vector<uint8_t> file, const FakeFileSystem::Written& w, size_t cut) {
  // The file grows only when the write reaches past its end: with 1000 bytes, offset 900 and a cut
  // of 50 the size stays 1000, while a cut of 200 makes it 1100. `file` is taken by value, so the
  // caller's copy stays as it was before the write.
  if (file.size() < w.offset + cut) file.resize(w.offset + cut);
  std::copy_n(w.bytes.begin(), cut, file.begin() + static_cast<long>(w.offset));
  return file;
}

std::string header_of(const std::string& bytes) { return bytes.substr(0, KEPT_HEADER_SIZE); }

// Built from iterators rather than as a C string, so that a zero byte in the header does not end
// it early.
std::string header() {
  const auto h = kept_header();
  return std::string(h.begin(), h.end());
}

}  // namespace

TEST_F(KeptDiskSessionTest, KeptFromCreateToFinishWithStoresIntoTheMapping) {
  std::unique_ptr<KeptDiskSession> kept = session();
  ASSERT_TRUE(fs.has(KEPT));
  // The file has its full size before start() is called: the constructor alone makes the blank
  // disk.
  EXPECT_EQ(fs.content(KEPT).size(), KEPT_FILE_SIZE);
  EXPECT_EQ(header_of(fs.content(KEPT)), header());
  EXPECT_EQ(kept->leave_text(), "") << "nothing is kept before the session begins";
  kept->start();
  // Counted after start(), which writes the whole disk itself, so that the one store added below
  // is that of sector 700.
  const int stores = fs.stores;
  transfer_buffer.fill(0x5a);
  // store_sector() is given only a sector number and takes the bytes from the image, so
  // write_sector() must have moved the transfer buffer there first.
  write_sector(700);
  kept->store_sector(700);
  EXPECT_EQ(fs.stores, stores + 1);
  EXPECT_EQ(fs.content(KEPT).substr(kept_record_offset(700), SECTOR_SIZE), std::string(SECTOR_SIZE, '\x5a'));
  EXPECT_TRUE(kept->flush_pending());
  kept->flush();
  // The second flush finds nothing pending and must not reach the host, so one sync is counted for
  // the two calls. The directory is likewise synced once.
  kept->flush();
  EXPECT_FALSE(kept->flush_pending());
  EXPECT_EQ(fs.syncs, 1);
  EXPECT_EQ(fs.directory_syncs, 1);
  kept->placing(KeptPlacing{3, 7, true, 9});
  // The expected bytes come from the same encoder the session uses, so this checks where the
  // record is put and that all of it is written, not its layout.
  const auto placing = kept_placing_bytes(KeptPlacing{3, 7, true, 9});
  EXPECT_EQ(fs.content(KEPT).substr(KEPT_PLACING_OFFSET, KEPT_PLACING_SIZE), std::string(placing.begin(), placing.end()));
  kept->record(3, KeptBack::came_back);
  // The outcomes are one byte per entry, at the entry's own index: entry 3 is the fourth byte of
  // that area.
  EXPECT_EQ(fs.content(KEPT)[KEPT_BACK_OFFSET + 3], static_cast<char>(KeptBack::came_back));

  FakeConsole console;
  // leave() only tells where the disk is. The session still holds the file afterwards, and the
  // finish() below can still remove it.
  kept->leave(console);
  EXPECT_EQ(console.out, "The disk is kept in \"/home/ann/work/.hedra-ttyUSB0.disk\"; to write its files back once "
                         "the way is clear:\n    cd /home/ann/work && hedra-recover .hedra-ttyUSB0.disk\n");
  kept->finish(true, console);
  EXPECT_EQ(fs.names(), Names{});
  EXPECT_EQ(errors.out, "");
}

// On Windows the link's own name begins after a ':' or a '\\': the forms
// for emulators give names that Windows takes as file names.
TEST(KeptDiskName, WindowsLinksGiveNamesWindowsTakes) {
  const struct {
    const char* link;
    const char* kept;
  } cases[] = {
      {"COM3", ".hedra-COM3.disk"},
      {"\\\\.\\COM12", ".hedra-COM12.disk"},
      {"tcp-listen:6502", ".hedra-6502.disk"},
      {"tcp-listen:[::1]:6502", ".hedra-6502.disk"},
      {"tcp:localhost:6502", ".hedra-6502.disk"},
      {"\\\\.\\pipe\\vbox", ".hedra-vbox.disk"},
  };
  init_disk_image();
  for (const auto& c : cases) {
    FakeFileSystem fs;
    // The name starts after the last of these characters, so "tcp-listen:[::1]:6502" is cut at its
    // final ':' and gives "6502". Three of the links give that same name; each case has its own
    // file system, so they do not meet as leftovers or running servers.
    fs.link_seps = ":\\/";
    FakeConsole errors;
    KeptDiskSession kept(fs, c.link, errors);
    EXPECT_TRUE(fs.has(c.kept)) << c.link;
  }
}

// What write-back leaves out (here a directory) keeps the disk after a
// write-back in which every file came back, and the end says how to take
// it; after one that skipped a file, both commands.
TEST_F(KeptDiskSessionTest, WhatWriteBackLeavesOutKeepsTheDisk) {
  for (bool all_done : {true, false}) {
    // The directory entry added in the first pass is still in the image, so it is blanked before
    // the second session is made.
    init_disk_image();
    std::unique_ptr<KeptDiskSession> kept = session();
    kept->start();
    // The entry is added after start() and no sector is stored for it, so finish() has to find it
    // in the image in memory, not in the kept file.
    DirEntry entry = DirEntry::root(2);
    entry.set_name("SUBDIR     ");
    entry.set_attr(ATTR_DIRECTORY);
    FakeConsole console;
    kept->finish(all_done, console);
    const std::string take = "take what was not written back, as an image that mtools reads (mdir -i hedra-disk.img "
                             "::):\n    cd /home/ann/work && hedra-recover --image hedra-disk.img .hedra-ttyUSB0.disk\n";
    EXPECT_EQ(console.out, all_done ? "The disk is kept in \"/home/ann/work/.hedra-ttyUSB0.disk\"; to " + take
                                    : kept->leave_text() + "To " + take);
    EXPECT_EQ(fs.names(), Names{KEPT});
    // A started session leaves its file behind when destroyed. The session is ended before the
    // files are cleared, so that it closes a file that still exists and the next pass meets no
    // leftover.
    kept.reset();
    fs.files.clear();
  }
}

// A server killed while it makes the disk, by a mapping or by writes, leaves
// the file as it stood at that moment, a copy or a write cut short too:
// wherever that was, the file holds nothing, and the next start removes it
// rather than set it aside as a disk it cannot read.
TEST_F(KeptDiskSessionTest, DiskCutShortWhileBeingMadeHoldsNothingAtAnyPoint) {
  for (bool maps : {true, false}) {
    SCOPED_TRACE(maps ? "mapped" : "written");
    FakeFileSystem made;
    made.maps = maps;
    KeptDiskSession kept(made, "/dev/ttyUSB0", errors);
    // The file as a killed server would leave it, rebuilt from the log of writes: all earlier
    // writes whole, and the current one up to the cut.
    std::vector<uint8_t> file;
    int points = 0;
    for (const FakeFileSystem::Written& w : made.written) {
      if (w.path != KEPT) continue;
      // Cuts go in steps of 997 bytes and end exactly at the full size: a write of 2000 bytes is
      // tried at 0, 997, 1994 and 2000. The test for the end is inside the loop because std::min()
      // would hold `cut` at the full size for ever.
      for (size_t cut = 0;; cut = std::min(cut + 997, w.bytes.size())) {
        ASSERT_TRUE(kept_disk_holds_nothing(written_up_to(file, w, cut))) << "cut at " << w.offset + cut;
        ++points;
        if (cut == w.bytes.size()) break;
      }
      file = written_up_to(file, w, w.bytes.size());
    }
    // Guards against passing on an empty log, where the loop above would check nothing.
    EXPECT_GT(points, 100);
    EXPECT_EQ(kept_file_problem(file.data(), file.size()), "") << "made whole";
  }
}

TEST_F(KeptDiskSessionTest, BreakRemovesAnUnusedDiskAndTellsOfAKeptOne) {
  std::unique_ptr<KeptDiskSession> kept = session();
  // Before start() the notice removes the file at once and prints nothing, though the session
  // object is still alive. Its destructor then runs with the file already gone.
  kept_disk_break_notice();
  EXPECT_EQ(fs.names(), Names{});
  EXPECT_EQ(fs.said_at_once, "");
  kept.reset();

  kept = session();
  kept->start();
  kept_disk_break_notice();
  EXPECT_EQ(fs.said_at_once, "hedra-server: break: nothing was written back; the disk is kept in "
                             "/home/ann/work/.hedra-ttyUSB0.disk; recover with: cd /home/ann/work && hedra-recover "
                             ".hedra-ttyUSB0.disk\n");
  kept_disk_remove_unused();
  EXPECT_TRUE(fs.has(KEPT)) << "a disk in use is never removed at the end";
  // The break functions take no session and reach the current one through state of the process.
  // Destroying the session must detach it from there, even though its started disk stays in the
  // file system.
  kept.reset();
  fs.said_at_once.clear();
  kept_disk_break_notice();
  EXPECT_EQ(fs.said_at_once, "") << "no session, nothing to say";
}

TEST_F(KeptDiskSessionTest, UnstartedDiskGoesAndTheImportNeverTakesIt) {
  FileIdentity own;
  {
    std::unique_ptr<KeptDiskSession> kept = session();
    Result<FileEntry> entry = fs.entry(KEPT);
    ASSERT_TRUE(entry);
    own = entry->identity;
    EXPECT_TRUE(is_own_kept_disk(own));
    // Another index is another file and must not match, or the import would pass over files of the
    // user's.
    EXPECT_FALSE(is_own_kept_disk(FileIdentity{1, own.index + 1}));
  }
  // No call to start() was made, so leaving the scope removed the file.
  EXPECT_EQ(fs.names(), Names{});
}

TEST_F(KeptDiskSessionTest, LeftoverIsSetAsideUnderTheFirstFreeNumber) {
  leave_a_session_with_one_file();
  // Number 1 is taken, so the leftover must go to number 2. What stands under a taken number is
  // not replaced, whatever it holds.
  fs.put(KEPT_1, "an older leftover");
  std::unique_ptr<KeptDiskSession> kept = session();
  EXPECT_EQ(errors.out, "hedra-server: a session that did not finish left 1 file not written back, kept as "
                        ".hedra-ttyUSB0.2.disk; recover them with: hedra-recover .hedra-ttyUSB0.2.disk\n");
  EXPECT_EQ(fs.content(KEPT_1), "an older leftover");
  EXPECT_EQ(fs.content(".hedra-ttyUSB0.2.disk").size(), KEPT_FILE_SIZE);
  EXPECT_TRUE(fs.has(KEPT));
}

// A leftover that holds nothing of the handheld's is removed unannounced;
// one that cannot be read, or is no kept disk, is set aside with why.
TEST_F(KeptDiskSessionTest, WhatIsSaidOfEachLeftover) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* read_fault;
    // Empty when the leftover is to be removed without a word; the check on KEPT_1 below relies on
    // this to tell removal from setting aside.
    std::string said;
  };
  // A valid header and 500 zero bytes, far short of a whole disk. "a start cut short" and
  // "unreadable" share these bytes and differ only in the read fault: a leftover counts as empty
  // only once it has been read, and otherwise it is set aside.
  const std::string blank = header() + std::string(500, '\0');
  const Case cases[] = {
      {"a start cut short", blank, nullptr, ""},
      {"junk", "not a kept disk at all", nullptr,
       "hedra-server: .hedra-ttyUSB0.disk is no kept disk that this version can read (not a kept disk); it is kept "
       "as .hedra-ttyUSB0.1.disk\n"},
      {"unreadable", blank, "Input/output error",
       "hedra-server: .hedra-ttyUSB0.disk is no kept disk that this version can read (read: Input/output error); it "
       "is kept as .hedra-ttyUSB0.1.disk\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs.files.clear();
    fs.faults.clear();
    errors.out.clear();
    fs.put(KEPT, c.bytes);
    // Faults are keyed by the operation, a space and the path, so only reads of this one file
    // fail.
    if (c.read_fault) fs.faults["read " + std::string(KEPT)] = fail(c.read_fault);
    std::unique_ptr<KeptDiskSession> kept = session();
    EXPECT_EQ(errors.out, c.said);
    EXPECT_EQ(fs.has(KEPT_1), !c.said.empty());
    if (fs.has(KEPT_1)) {
      EXPECT_EQ(fs.content(KEPT_1), c.bytes);
    }
    EXPECT_EQ(fs.content(KEPT).size(), KEPT_FILE_SIZE) << "the new session's own disk";
  }
}

TEST_F(KeptDiskSessionTest, LeftoverThatCannotBeSetAsideStaysAndNothingIsKept) {
  leave_a_session_with_one_file();
  const std::string left = fs.content(KEPT);
  fs.faults["rename " + std::string(KEPT)] = fail("Operation not permitted");
  std::unique_ptr<KeptDiskSession> kept = session();
  EXPECT_EQ(errors.out, "hedra-server: .hedra-ttyUSB0.disk is left from a session that did not finish and cannot be "
                        "set aside (Operation not permitted); it stays as it is\n");
  EXPECT_EQ(fs.names(), Names{KEPT});
  EXPECT_EQ(fs.content(KEPT), left);
  // The session has no file of its own now, so none of the calls below may touch the leftover
  // under the name it would have used, not even finish().
  kept->start();
  kept->store_sector(5);
  FakeConsole console;
  kept->finish(false, console);
  EXPECT_EQ(console.out, "");
  EXPECT_EQ(fs.content(KEPT), left);
  EXPECT_EQ(errors.out.find("cannot keep"), std::string::npos) << "said once";
}

// What stands under the name and is no leftover of the user's: a running
// server's disk or another user's file take the next name; a directory of
// the user's own is left alone, and no disk is kept.
TEST_F(KeptDiskSessionTest, TwoServersInOneDirectoryAndEntriesInTheWay) {
  std::unique_ptr<KeptDiskSession> first = session();
  // The first session is still alive and holds its lock, so the second takes its file for a
  // running server's rather than a leftover: it moves on to number 1, and neither renames nor
  // announces anything.
  std::unique_ptr<KeptDiskSession> second = session();
  EXPECT_TRUE(fs.has(KEPT_1));
  EXPECT_EQ(errors.out, "");
  EXPECT_EQ(find_kept_disks(fs).size(), 0u) << "a running server holds each";
  EXPECT_EQ(hold_kept_disk(fs, KEPT)->status(), Status::in_use);
  EXPECT_EQ(hold_kept_disk(fs, KEPT)->held().why(), "in use by a running hedra-server");
  first.reset();
  second.reset();
  EXPECT_EQ(fs.names(), Names{});

  FakeFileSystem::File& theirs = fs.put(KEPT, "theirs");
  theirs.own = false;
  theirs.foreign = "owned by nobody (uid 65534), not by you (ann)";
  second = session();
  EXPECT_TRUE(fs.has(KEPT_1));
  EXPECT_EQ(fs.content(KEPT), "theirs");
  EXPECT_EQ(errors.out, "") << "another user's disk is never announced";
  second.reset();

  fs.files.clear();
  // An entry that is no regular file is neither set aside nor stepped past to a numbered name. The
  // create then fails on it, and the session goes on without a disk.
  fs.put(KEPT, "").regular = false;
  second = session();
  EXPECT_EQ(errors.out, "hedra-server: cannot keep the disk in .hedra-ttyUSB0.disk: create: File exists; serving "
                        "without it\n");
  EXPECT_EQ(fs.names(), Names{KEPT});
}

TEST_F(KeptDiskSessionTest, DirectoryOthersMayChangeSendsTheDiskToTheStateDirectory) {
  // A text here makes the current directory unfit, and it is quoted in the message as the reason
  // for the move.
  fs.unfit = "is writable by other users (mode 0777)";
  std::unique_ptr<KeptDiskSession> kept = session();
  EXPECT_EQ(errors.out, "hedra-server: the current directory is writable by other users (mode 0777); the disk is "
                        "kept in " + std::string(IN_STATE) + "\n");
  EXPECT_EQ(fs.content(IN_STATE).size(), KEPT_FILE_SIZE);
  kept->start();
  EXPECT_EQ(kept->leave_text(), "The disk is kept in \"" + std::string(IN_STATE) +
                                    "\"; to write its files back once the way is clear, in a directory they may go "
                                    "to:\n    hedra-recover " + IN_STATE + "\n");
  // The session was started, so its disk outlives it and is there for the search below.
  kept.reset();
  ASSERT_TRUE(fs.has(IN_STATE));

  // A recovery in the directory it came from finds it, with no origin to name.
  fs.put("/home/ann/.state/ttyS0@%2Fsrv.disk", "elsewhere");
  std::vector<FoundKeptDisk> found = find_kept_disks(fs);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].path, "/home/ann/.state/ttyS0@%2Fsrv.disk");
  // The bytes of this file are no kept disk, so "/srv" can only have been read back from the name:
  // the part after '@', with %2F turned into '/'. It comes first because 'S' sorts before 'U'.
  EXPECT_EQ(found[0].origin, "/srv");
  EXPECT_EQ(found[1].path, IN_STATE);
  EXPECT_EQ(found[1].origin, "");

  errors.out.clear();
  // Now both places are refused. The one line that ends the keeping gives both reasons, the
  // directory's first.
  fs.state_refusal = "no state directory (neither XDG_STATE_HOME nor HOME is set)";
  kept = session();
  EXPECT_EQ(errors.out, "hedra-server: cannot keep the disk: the current directory is writable by other users (mode "
                        "0777), and no state directory (neither XDG_STATE_HOME nor HOME is set); serving without it\n");
}

// Windows checks nothing ahead: a create that the directory refuses moves
// the disk there too.
TEST_F(KeptDiskSessionTest, RefusedCreateMovesTheDiskToTheStateDirectory) {
  // The cause, not the text, marks a refusal by the directory. The create that fails with "File
  // exists" on a directory in the way, in the test above, does not move the disk.
  fs.faults["create " + std::string(KEPT)] = fail("Access is denied", Cause::denied);
  fs.shell = Quoting::cmd;
  std::unique_ptr<KeptDiskSession> kept = session();
  EXPECT_EQ(errors.out, "hedra-server: the current directory cannot be written; the disk is kept in " +
                            std::string(IN_STATE) + "\n");
  EXPECT_TRUE(fs.has(IN_STATE));

  kept.reset();
  fs.files.clear();
  fs.faults.clear();
  errors.out.clear();
  // With the fault gone the disk is back in the current directory, and the command needs a change
  // of directory. For cmd that is `cd /d`, since a plain `cd` there does not change the drive.
  kept = session();
  kept->start();
  EXPECT_EQ(kept->leave_text(), "The disk is kept in \"/home/ann/work/.hedra-ttyUSB0.disk\"; to write its files back "
                                "once the way is clear:\n    cd /d /home/ann/work && hedra-recover .hedra-ttyUSB0.disk\n");
}

TEST_F(KeptDiskSessionTest, FullDiskEndsTheKeepingNotTheService) {
  // Too little for the whole file, so the constructor already fails while reserving the space, and
  // the calls that follow have no file to work on.
  fs.room = 1000;
  std::unique_ptr<KeptDiskSession> kept = session();
  EXPECT_EQ(errors.out, "hedra-server: cannot keep the disk in .hedra-ttyUSB0.disk: posix_fallocate: No space left on "
                        "device; serving without it\n");
  EXPECT_EQ(fs.names(), Names{}) << "a file that cannot be whole is removed";
  kept->start();
  EXPECT_EQ(kept->leave_text(), "");
  kept.reset();

  // Without a mapping each store is a write, which may fail at any sector.
  errors.out.clear();
  fs.maps = false;
  fs.room = -1;
  kept = session();
  kept->start();
  // Set only after start(), so that the writing of the whole disk succeeds and the first single
  // store is what fails.
  fs.faults["write " + std::string(KEPT)] = fail("No space left on device");
  kept->store_sector(44);
  // The second store must be silent: after one failure the session has stopped keeping, and the
  // message is not repeated for each sector.
  kept->store_sector(45);
  EXPECT_EQ(errors.out, "hedra-server: cannot keep the disk in .hedra-ttyUSB0.disk: write: No space left on device; "
                        "serving without it\n");
  EXPECT_FALSE(kept->flush_pending());
  FakeConsole console;
  // The file is still there but lacks the sectors that could not be stored. finish() removes it
  // even though the keeping had stopped, so that the next start does not take it for a leftover.
  kept->finish(true, console);
  EXPECT_EQ(fs.names(), Names{}) << "every file came back: the stale disk goes too";
}

TEST_F(KeptDiskSessionTest, FileCutShortUnderTheServer) {
  std::unique_ptr<KeptDiskSession> kept = session();
  kept->start();
  // The file shrinks while it is mapped, so the copy for sector 44 falls past its end. The session
  // must turn that into an ordinary failure with its own message and go on serving.
  fs.files.at(KEPT)->bytes.resize(1000);
  kept->store_sector(44);
  EXPECT_EQ(errors.out, "\rhedra-server: cannot keep the disk in .hedra-ttyUSB0.disk: the file was cut short; serving "
                        "without it\n");
  fs.said_at_once.clear();
  kept_disk_break_notice();
  EXPECT_EQ(fs.said_at_once, "") << "nothing kept, nothing to tell at a break";
  FakeConsole console;
  kept->leave(console);
  EXPECT_EQ(console.out, "");
  kept->finish(true, console);
  EXPECT_EQ(fs.names(), Names{});
}

TEST_F(KeptDiskSessionTest, FailedFlushIsSaidInTheHostsWords) {
  std::unique_ptr<KeptDiskSession> kept = session();
  kept->start();
  fs.faults["sync " + std::string(KEPT)] = fail("Input/output error");
  // No sector was stored after start(), so this sync is tried only because start() itself leaves a
  // flush pending.
  kept->flush();
  EXPECT_EQ(errors.out, "hedra-server: cannot keep the disk in .hedra-ttyUSB0.disk: fdatasync: Input/output error; "
                        "serving without it\n");
}

TEST_F(KeptDiskSessionTest, RecoveryHoldsWhatItMayAndSaysWhyNot) {
  fs.put("dir.disk", "").regular = false;
  FakeFileSystem::File& read_only = fs.put("ro.disk", "kept bytes");
  read_only.read_only = true;
  FakeFileSystem::File& theirs = fs.put("theirs.disk", "x");
  theirs.foreign = "writable by other users (mode 0666)";
  EXPECT_EQ(hold_kept_disk(fs, "none.disk")->status(), Status::absent);
  EXPECT_EQ(hold_kept_disk(fs, "dir.disk")->status(), Status::not_a_file);
  std::unique_ptr<HeldKeptDisk> refused = hold_kept_disk(fs, "theirs.disk");
  EXPECT_EQ(refused->status(), Status::foreign);
  EXPECT_EQ(refused->held().why(), "writable by other users (mode 0666); not trusted, nothing written");

  std::unique_ptr<HeldKeptDisk> held = hold_kept_disk(fs, "ro.disk");
  ASSERT_EQ(held->status(), Status::held);
  // A read-only file can still be held, read and removed; only marking it fails. Callers have to
  // ask writable() separately from status().
  EXPECT_EQ(held->writable().why(), "Permission denied");
  // The lock lasts as long as `held` does, so a second attempt on the same file finds it in use,
  // even within one process.
  EXPECT_EQ(hold_kept_disk(fs, "ro.disk")->status(), Status::in_use);
  Result<std::vector<uint8_t>> bytes = held->read_all();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "kept bytes");
  const uint8_t mark = 1;
  EXPECT_FALSE(held->write_at(0, &mark, 1));
  EXPECT_TRUE(held->remove());
  EXPECT_FALSE(fs.has("ro.disk"));

  fs.put("rw.disk", "kept bytes");
  held = hold_kept_disk(fs, "rw.disk");
  ASSERT_TRUE(held->writable());
  const int syncs = fs.syncs;
  EXPECT_TRUE(held->write_at(0, &mark, 1));
  // Each write_at() syncs by itself, unlike a session's stores, which wait for flush().
  EXPECT_EQ(fs.syncs, syncs + 1) << "each record survives a power cut";
  fs.faults["write rw.disk"] = fail("No space left on device");
  EXPECT_EQ(held->write_at(0, &mark, 1).why(), "No space left on device");
}

// A directory too long for a file name is cut short in the disk's name; the
// disk itself records it whole.
TEST_F(KeptDiskSessionTest, RecoveryKnowsTheDiskOfALongDirectoryFromWhatItRecords) {
  // Escaped, "/home/ann/" takes 16 characters; with the 250 letters, "ttyUSB0@" and ".disk" the
  // name would be 279, above the usual limit of 255 for a file name.
  fs.here = "/home/ann/" + std::string(250, 'd');
  fs.unfit = "is writable by other users (mode 0777)";
  // The temporary session is started and destroyed within this statement, which leaves its disk in
  // the state directory.
  session()->start();
  const std::string other = "/home/ann/" + std::string(250, 'e');
  fs.here = other;
  session()->start();
  // Back in the first directory, its own disk must give an empty origin and the other one its full
  // path, which a shortened name alone could not supply.
  fs.here = "/home/ann/" + std::string(250, 'd');
  Names origins;
  for (const FoundKeptDisk& disk : find_kept_disks(fs)) origins.push_back(disk.origin);
  std::sort(origins.begin(), origins.end());
  EXPECT_EQ(origins, (Names{"", other}));
}

TEST_F(KeptDiskSessionTest, RecoveryFindsTheIdleDisksOfThisDirectoryInOrder) {
  fs.put(".hedra-b.disk", "b");
  fs.put(".hedra-a.disk", "a");
  // Nothing stands between the prefix and ".disk", so this is not taken for a kept disk's name and
  // is missing from the result, like the held file and the one without the prefix.
  fs.put(".hedra-.disk", "no link");
  fs.put(".hedra-busy.disk", "held").held_elsewhere = true;
  fs.put("notes.disk", "not a kept disk's name");
  fs.put(".hedra-theirs.disk", "t").foreign = "owned by nobody (uid 65534), not by you (ann)";
  std::vector<FoundKeptDisk> found = find_kept_disks(fs);
  Names paths;
  for (const FoundKeptDisk& disk : found) paths.push_back(disk.path + (disk.refused.empty() ? "" : " refused"));
  EXPECT_EQ(paths, (Names{".hedra-a.disk", ".hedra-b.disk", ".hedra-theirs.disk refused"}));
}

TEST(ShellWord, QuotedAsEachHostsShellTakesIt) {
  FakeFileSystem posix;
  EXPECT_EQ(shell_word(posix, "/home/ann/.hedra-ttyUSB0.disk"), "/home/ann/.hedra-ttyUSB0.disk");
  // A single quote cannot stand inside single quotes, so the word is closed, an escaped quote is
  // added, and it is opened again: 'it' then \' then 's here'.
  EXPECT_EQ(shell_word(posix, "it's here"), "'it'\\''s here'");
  // An empty word needs its quotes, or the shell would drop the argument altogether.
  EXPECT_EQ(shell_word(posix, ""), "''");
  FakeFileSystem cmd;
  cmd.shell = Quoting::cmd;
  EXPECT_EQ(shell_word(cmd, "C:\\Users\\me"), "C:\\Users\\me");
  // Each word has a character that cmd would treat specially or split at, so it is put in double
  // quotes. A backslash alone, as in the path above, does not call for them.
  for (const char* word : {"C:\\My Files", "a&b", "100%", "(x)", "a^b", "a|b"})
    EXPECT_EQ(shell_word(cmd, word), std::string("\"") + word + "\"") << word;
  EXPECT_EQ(shell_word(cmd, ""), "\"\"");
}
