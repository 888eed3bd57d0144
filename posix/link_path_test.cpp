// The walk of a name to the state directory or the trace's file, in a
// directory of the user's own: what it makes, where it refuses, and the last
// component taken as it stands.
#include "posix/link_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

class WalkPathTest : public ::testing::Test {
 protected:
  // Under /tmp, which no other user can change the entries of.
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's in place, so the template must be a
    // modifiable string; afterwards templ itself holds the directory's name.
    std::string templ = "/tmp/hedra-walk-XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir = templ;
  }
  void TearDown() override {
    std::string command = "chmod -R u+rwx '" + dir + "' && rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  // lstat does not follow a final symbolic link, so a link whose target is missing still counts as
  // existing.
  static bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
  }

  std::string dir;
};

}  // namespace

TEST_F(WalkPathTest, MakesEachMissingDirectoryOnlyWhereNoOtherUserCanChangeIt) {
  const std::string state = dir + "/local/state/hedra-server";
  // Three components are missing here. The walk stops at local, which is not the last, so
  // last_absent stays false.
  WalkedPath walked = walk_path(state, WalkEnd::as_is, WalkMake::nothing);
  EXPECT_EQ(walked.outcome, WalkOutcome::absent);
  EXPECT_FALSE(walked.last_absent) << "a directory on the way is missing";
  EXPECT_FALSE(exists(dir + "/local"));

  walked = walk_path(state, WalkEnd::as_is, WalkMake::directories);
  ASSERT_EQ(walked.outcome, WalkOutcome::found) << walked.why;
  // Equal only while /tmp is itself no symbolic link, since path has every link resolved.
  EXPECT_EQ(walked.path, state);
  EXPECT_TRUE(S_ISDIR(walked.device.st_mode));
  for (const std::string& made : {dir + "/local", dir + "/local/state", state}) {
    struct stat st {};
    ASSERT_EQ(lstat(made.c_str(), &st), 0) << made;
    // Mode 0700 & 0077 is 0, and a umask can only clear further bits, so this holds under any
    // umask.
    EXPECT_EQ(st.st_mode & 0077, 0u) << made;
  }

  // Mode 0777 without the sticky bit makes others_may_change_entries true for local, so the walk
  // must refuse before it makes other inside it. chmod, unlike mkdir, is not narrowed by the
  // umask.
  ASSERT_EQ(chmod((dir + "/local").c_str(), 0777), 0);
  walked = walk_path(dir + "/local/other/hedra-server", WalkEnd::as_is, WalkMake::directories);
  EXPECT_EQ(walked.outcome, WalkOutcome::refused);
  EXPECT_EQ(walked.why, "other users can change " + dir + "/local");
  EXPECT_FALSE(exists(dir + "/local/other")) << "nothing made where others could move it away";
}

TEST_F(WalkPathTest, LastComponentIsTakenAsItStandsAndLinksOnTheWayAreFollowed) {
  // The target is never made: a walk that followed this link would end absent, so found below
  // shows that the link itself was looked at.
  ASSERT_EQ(symlink("elsewhere", (dir + "/trace").c_str()), 0);
  ASSERT_EQ(symlink(dir.c_str(), (dir + "/here").c_str()), 0);

  WalkedPath walked = walk_path(dir + "/trace", WalkEnd::as_is, WalkMake::nothing);
  ASSERT_EQ(walked.outcome, WalkOutcome::found);
  EXPECT_TRUE(S_ISLNK(walked.device.st_mode)) << "not followed";
  EXPECT_FALSE(exists(dir + "/elsewhere"));

  // Only the last component is taken as it stands: here leads back to dir, so the entry to be made
  // is dir/new.trace.
  walked = walk_path(dir + "/here/new.trace", WalkEnd::as_is, WalkMake::nothing);
  EXPECT_EQ(walked.outcome, WalkOutcome::absent);
  EXPECT_TRUE(walked.last_absent);
  EXPECT_EQ(walked.path, dir + "/new.trace") << "the link on the way resolved";

  walked = walk_path(dir + "/here", WalkEnd::followed, WalkMake::nothing);
  EXPECT_EQ(walked.outcome, WalkOutcome::refused) << "a link's reopen takes no directory";
  EXPECT_EQ(walked.why, "not a terminal");
}
