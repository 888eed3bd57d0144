/*
 * Checks both device-name functions against tables of accepted and refused names, with the failing
 * name printed beside each expectation.
 */
#include "dos/dos_devices.h"

#include <gtest/gtest.h>

TEST(DosDevices, ReservedNamesWithOrWithoutExtension) {
  for (const char* name : {"CON", "con", "PRN", "Aux", "NUL", "COM1", "com9", "LPT1", "lpt9", "aux.txt",
                           "NUL.", "CON.TXT.BAK", "COM1 .TXT"}) {
    EXPECT_TRUE(is_reserved_device_name(name)) << name;
  }
  // Near misses: longer words, port numbers outside 1 to 9, and a device name that stands only
  // after the dot.
  for (const char* name : {"CONSOLE", "AUXX.TXT", "COM0", "COM10", "LPT", "COM", "XCON", "A.CON", "", ".AUX",
                           "PRN1", "README."}) {
    EXPECT_FALSE(is_reserved_device_name(name)) << name;
  }
}

TEST(DosDevices, ComPortPaths) {
  EXPECT_EQ(com_port_path("COM1"), "\\\\.\\COM1");
  EXPECT_EQ(com_port_path("com3"), "\\\\.\\COM3");
  EXPECT_EQ(com_port_path("COM12"), "\\\\.\\COM12");
  EXPECT_EQ(com_port_path("COM255"), "\\\\.\\COM255");
  // These come back unchanged: no number, a leading 0, four digits, a trailing colon, or a device
  // path already complete.
  for (const char* name : {"COM", "COM0", "COM1234", "COM1:", "CNCA0", "\\\\.\\CNCB0", "\\\\.\\COM33"}) {
    EXPECT_EQ(com_port_path(name), name) << name;
  }
}
