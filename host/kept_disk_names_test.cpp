/*
 * Checks that names read back to the link and directory they were made from, that long directories
 * still give distinct names, and that malformed names are refused.
 */
#include "host/kept_disk_names.h"

#include <gtest/gtest.h>

#include <set>

TEST(StateDiskName, CarriesTheLinkAndTheDirectory) {
  EXPECT_EQ(state_disk_name("ttyUSB0", "/home/ann/hand held"), "ttyUSB0@%2Fhome%2Fann%2Fhand%20held.disk");
  struct Case {
    // The values contain the format's own marks: '@' in a link, '.' in a directory, and a literal
    // %41 that must not come back as 'A'.
    std::string link, origin;
  } cases[] = {{"ttyUSB0", "/home/ann/handheld"},
               {"port@2", "/srv/my.dir/x"},
               {"COM1", "C:\\Users\\Ann\\Hand Held"},
               {"ttyS0", "/tmp/\xC3\xA9t\xC3\xA9/%41"}};
  for (const Case& c : cases) {
    const std::string name = state_disk_name(c.link, c.origin);
    std::string link, origin;
    for (const std::string& n : {name, name.substr(0, name.size() - 5) + ".12.disk"}) {
      ASSERT_TRUE(read_state_disk_name(n, link, origin)) << n;
      EXPECT_EQ(link, c.link);
      EXPECT_EQ(origin, c.origin);
    }
  }
}

TEST(StateDiskName, LongDirectoriesStayApartAndFitOneName) {
  // Longer than the room for the directory, so the names agree up to the '~' and only the hash
  // tells them apart.
  const std::string deep = "/" + std::string(300, 'a');
  std::set<std::string> names;
  for (const std::string& origin : {deep + "/x", deep + "/y", deep + "/%%%%%%%%%%%%%%%%%%"}) {
    const std::string name = state_disk_name("ttyUSB0", origin);
    EXPECT_LE(name.size(), 255u);
    names.insert(name);
    std::string link, shown;
    ASSERT_TRUE(read_state_disk_name(name, link, shown)) << name;
    EXPECT_EQ(shown.substr(shown.size() - 3), "...");
  }
  EXPECT_EQ(names.size(), 3u);
}

TEST(StateDiskName, OtherNamesAreNotRead) {
  std::string link, origin;
  // In order: no '@', no link, wrong suffix, half an escape, a number with a letter, no directory.
  for (const char* name : {".hedra-ttyUSB0.disk", "@%2Fx.disk", "a@%2Fx.txt", "a@%2.disk", "a@%2Fx.x1.disk", "a@.disk"})
    EXPECT_FALSE(read_state_disk_name(name, link, origin)) << name;
}
