// Write-back's temporary files against the in-memory file system: one at a
// time, recorded for the break, placed only once whole, and the stale ones
// of a killed writer removed.
#include "files/temp_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_file_system.h"
#include "result_value.h"

namespace {

using Names = std::vector<std::string>;

// The && chain stops at the first step that fails. On success the temporary file is closed but
// still pending, the state rename_over and place_new require; on failure it is left for the caller
// to remove.
bool write_whole(HostFiles& files, const std::string& name, const std::string& bytes, bool replacing) {
  return files.create_temp(name, replacing) &&
         files.write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) && files.sync() && files.close();
}

// Writes a byte into the open temporary file and renames it over `name`;
// the failure of the first step that failed.
Result<void> write_and_rename(HostFiles& files, const std::string& name) {
  const uint8_t byte = 1;
  Result<void> step = files.write(&byte, 1);
  if (step) step = files.sync();
  if (step) step = files.close();
  if (step) step = files.rename_over(name);
  return step;
}

// The prefix takes 7 characters, the letters 6 and the suffix 5, so 18 in all with the suffix
// starting at 13. The six letters themselves are not checked.
bool is_temp(const std::string& name) {
  return name.size() == 18 && name.compare(0, 7, ".hedra-") == 0 && name.compare(13, 5, ".tmp~") == 0;
}

}  // namespace

TEST(TempFiles, ReplaceOrPlaceBesideThroughOneTemporaryFile) {
  FakeFileSystem fs;
  fs.put("OLD.TXT", "old");
  {
    TempFiles files(fs);
    EXPECT_EQ(value_of(files.inspect("OLD.TXT")), HostEntry::writable);
    EXPECT_EQ(value_of(files.inspect("NEW.TXT.")), HostEntry::absent);
    ASSERT_TRUE(write_whole(files, "OLD.TXT", "new bytes", true));
    // Refused before anything is touched, so the closed temporary file is still pending for the
    // rename below.
    EXPECT_FALSE(files.create_temp("X", false)) << "one temporary file at a time";
    ASSERT_TRUE(files.rename_over("OLD.TXT"));
    EXPECT_EQ(fs.content("OLD.TXT"), "new bytes");

    ASSERT_TRUE(write_whole(files, "README.", "no dot", false));
    // A taken name leaves the temporary file pending, which lets the next call place the same
    // bytes without writing them again.
    EXPECT_EQ(value_of(files.place_new("OLD.TXT")), Placed::taken);
    EXPECT_EQ(value_of(files.place_new("README.")), Placed::placed);
    EXPECT_EQ(fs.content("README"), "no dot");
    EXPECT_TRUE(files.sync_directory());
  }
  // Checked after the block, once the destructor has run, so a leftover temporary file would show
  // up here as a third name.
  EXPECT_EQ(fs.names(), (Names{"OLD.TXT", "README"}));
  EXPECT_EQ(fs.misuse, Names{});
}

// The time goes to the open temporary file, and the file takes it to its name.
TEST(TempFiles, TimeIsTheTemporaryFilesWhileOpen) {
  FakeFileSystem fs;
  TempFiles files(fs);
  const LocalTime time{2021, 3, 4, 5, 6, 8};
  EXPECT_FALSE(files.set_modified(time)) << "no temporary file yet";
  ASSERT_TRUE(files.create_temp("DATED.TXT", false));
  ASSERT_TRUE(files.set_modified(time));
  ASSERT_TRUE(files.close());
  EXPECT_FALSE(files.set_modified(time)) << "closed";
  ASSERT_EQ(value_of(files.place_new("DATED.TXT")), Placed::placed);
  EXPECT_EQ(fs.files.at("DATED.TXT")->modified, time);

  // The fault is set before create_temp has made a name, hence the star where the name would
  // stand.
  fs.faults["time *"] = fail("Operation not permitted");
  ASSERT_TRUE(files.create_temp("OTHER.TXT", false));
  EXPECT_EQ(files.set_modified(time).why(), "Operation not permitted");
  // A refused time leaves the temporary file open and pending; it has to be dropped explicitly or
  // by the destructor.
  files.remove_temp();
}

// Told before the rename, while the older file still stands under its name.
class WatchedRenames final : public RenameWatch {
 public:
  explicit WatchedRenames(FakeFileSystem& fs) : fs_(fs) {}
  void renaming(uint64_t temp, bool replacing, uint64_t replaced) override {
    // With temporary file 7 and old file 3 this gives "7 over 3, OLD.TXT: old". The content is
    // read during the call, so it shows whether the rename has already happened.
    told.push_back(std::to_string(temp) + (replacing ? " over " + std::to_string(replaced) : " over nothing") +
                   ", OLD.TXT: " + fs_.content("OLD.TXT"));
  }
  Names told;

 private:
  FakeFileSystem& fs_;
};

TEST(TempFiles, EachRenameOverIsToldBeforeItIsMade) {
  FakeFileSystem fs;
  const uint64_t old = fs.put("OLD.TXT", "old").index;
  TempFiles files(fs);
  WatchedRenames watch(fs);
  // Only the pointer is kept, and watch is destroyed before files. The destructor does not reach
  // it, as only rename_over tells the watch.
  files.watch_renames(&watch);
  ASSERT_TRUE(write_whole(files, "OLD.TXT", "new", true));
  uint64_t temp = 0;
  // The temporary name is unpredictable, so the file is looked up by its form while it still
  // awaits its rename.
  for (const auto& [name, file] : fs.files)
    if (is_temp(name)) temp = file->index;
  ASSERT_TRUE(files.rename_over("OLD.TXT"));
  ASSERT_TRUE(write_whole(files, "NEW.TXT", "new too", true));
  ASSERT_TRUE(files.rename_over("NEW.TXT"));
  ASSERT_TRUE(write_whole(files, "BESIDE.TXT", "no rename over", false));
  ASSERT_EQ(value_of(files.place_new("BESIDE.TXT")), Placed::placed);
  // Three files were placed but two told: place_new never replaces a file and does not tell the
  // watch.
  ASSERT_EQ(watch.told.size(), 2u);
  EXPECT_EQ(watch.told[0], std::to_string(temp) + " over " + std::to_string(old) + ", OLD.TXT: old");
  // Equal positions mean the first space begins " over nothing", so just the temporary file's
  // number stands before it. Were the phrase missing, the left side would be npos and differ.
  EXPECT_EQ(watch.told[1].find(" over nothing"), watch.told[1].find(' '));
  EXPECT_EQ(value_of(files.file_number("OLD.TXT")), temp) << "a rename keeps the file's number";
  EXPECT_FALSE(files.file_number("GONE.TXT"));
}

TEST(TempFiles, EachFailureIsToldAndLeavesNoTemporaryFile) {
  struct Case {
    const char* fault;
    const char* why;
  } cases[] = {
      {"write", "No space left on device"},
      {"sync", "Input/output error"},
      {"close", "Input/output error"},
      {"rename", "Read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    FakeFileSystem fs;
    fs.put("A.TXT", "old");
    TempFiles files(fs);
    ASSERT_TRUE(files.create_temp("A.TXT", true));
    std::string temp;
    // The fault below is keyed by the temporary file's own name, which is known only after
    // create_temp.
    for (const std::string& name : fs.names())
      if (is_temp(name)) temp = name;
    ASSERT_NE(temp, "");
    fs.faults[std::string(c.fault) + " " + temp] = fail(c.why);
    const Result<void> written = write_and_rename(files, "A.TXT");
    EXPECT_FALSE(written);
    EXPECT_EQ(written.why(), c.why);
    // A failed write or sync leaves the file open, a failed close or rename leaves it closed;
    // remove_temp has to clear up after both.
    files.remove_temp();
    EXPECT_EQ(fs.names(), Names{"A.TXT"});
    EXPECT_EQ(fs.content("A.TXT"), "old");
  }

  FakeFileSystem fs;
  fs.put("A.TXT", "old");
  // Taking over is keyed by the replaced file's name, so this fault can be set beforehand.
  // create_temp then removes its own temporary file, with no remove_temp from the caller.
  fs.faults["take over A.TXT"] = fail("Operation not permitted");
  TempFiles files(fs);
  const Result<void> made = files.create_temp("A.TXT", true);
  EXPECT_FALSE(made) << "root could not keep the owner";
  EXPECT_EQ(made.why(), "Operation not permitted");
  EXPECT_EQ(fs.names(), Names{"A.TXT"});
}

TEST(TempFiles, BreakRemovesThePendingFile) {
  FakeFileSystem fs;
  // Declared after fs so that it is destroyed first: its destructor still uses fs and clears the
  // global pointer to it.
  TempFiles files(fs);
  ASSERT_TRUE(files.create_temp("A.TXT", false));
  ASSERT_EQ(fs.names().size(), 1u);
  remove_pending_temp_file();  // what the break does
  EXPECT_EQ(fs.names(), Names{});
  EXPECT_EQ(fs.log.back().compare(0, 15, "remove at once "), 0);
  // The file system is still recorded but nothing is pending, so this call holds and releases the
  // breaks and removes nothing.
  remove_pending_temp_file();
  EXPECT_FALSE(fs.breaks_held);
  EXPECT_EQ(fs.misuse, Names{});
}

TEST(TempFiles, StartUpProbeSaysWhyWriteBackCannotWork) {
  struct Case {
    Failure failure;
    const char* said;
  } cases[] = {
      {fail("Permission denied", Cause::denied), "cannot write into the current directory (Permission denied)"},
      {fail("Too many open files", Cause::exhausted), "no file descriptor left for write-back (Too many open files)"},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    // A failed probe leaves no reserve behind, so each case really probes again; with a reserve
    // held, prepare_write_back would return success at once.
    fs.faults["create *"] = c.failure;
    EXPECT_EQ(prepare_write_back(fs).why(), c.said);
  }
  FakeFileSystem fs;
  EXPECT_TRUE(prepare_write_back(fs));
  EXPECT_EQ(fs.names(), Names{}) << "the probe is gone, held open in reserve";
  TempFiles files(fs);
  ASSERT_TRUE(files.create_temp("A.TXT", false)) << "the reserve given up for it";
}

// Only names of the temporary files' own form: the user's files that
// merely begin with ".hedra-" stay.
TEST(TempFiles, StaleTemporaryFilesOfAKilledWriterGo) {
  FakeFileSystem fs;
  fs.put(".hedra-abcdef.tmp~", "half a file");
  // Lengths 13, 13, 17, 18 and 19 against the required 18. The fourth has the right length, prefix
  // and suffix, and stays only because '!' is not in the alphabet.
  for (const char* users : {".hedra-backup", ".hedra-notes1", ".hedra-notes1.tmp", ".hedra-notes!.tmp~", ".hedra-abcdefg.tmp~"})
    fs.put(users, "the user's");
  fs.put(".hedra-ttyS0.disk", "a kept disk");
  // This name and the next have the full form, so they are spared by the later checks: here the
  // lock is refused, there the entry is not the user's own.
  fs.put(".hedra-heldon.tmp~", "being written").held_elsewhere = true;
  fs.put(".hedra-theirs.tmp~", "another user's").own = false;
  remove_stale_temp_files(fs);
  // Only .hedra-abcdef.tmp~ is gone. The list is in byte order, where '!' sorts before '1'.
  EXPECT_EQ(fs.names(), (Names{".hedra-abcdefg.tmp~", ".hedra-backup", ".hedra-heldon.tmp~", ".hedra-notes!.tmp~",
                               ".hedra-notes1", ".hedra-notes1.tmp", ".hedra-theirs.tmp~", ".hedra-ttyS0.disk"}));
}
