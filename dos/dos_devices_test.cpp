/*
 * Checks which names count as devices and which paths open serial ports, against literal names;
 * both functions look only at the bytes passed in, so no test sets a code page.
 */
#include "dos/dos_devices.h"

#include <gtest/gtest.h>

TEST(DosDevices, ReservedNamesWithOrWithoutExtension) {
  for (const char* name : {"CON", "con", "PRN", "Aux", "NUL", "COM1", "com9", "LPT1", "lpt9", "aux.txt",
                           "NUL.", "CON.TXT.BAK", "COM1 .TXT", "CONIN$", "conout$.txt", "Clock$",
                           // superscript digits in Windows-1252 and in UTF-8
                           "COM\xB9", "com\xB2.txt", "LPT\xB3", "COM\xC2\xB9", "lpt\xC2\xB2.TXT", "COM\xC2\xB3 "}) {
    EXPECT_TRUE(is_reserved_device_name(name)) << name;
  }
  // Near misses: COM0 and COM10 fall outside the one digit 1 to 9, .AUX has an empty base, and a
  // lone 0xC2 is half a UTF-8 superscript.
  for (const char* name : {"CONSOLE", "AUXX.TXT", "COM0", "COM10", "LPT", "COM", "XCON", "A.CON", "", ".AUX",
                           "PRN1", "README.",
                           "CONIN", "CONIN$$", "CLOCK", "COM\xB4", "COM\xC2\xB4", "COM\xC2", "COM\xB9\xB9",
                           "COM\xC2\xB9\xB9", "LPT\xE2\x81\xB4"}) {
    EXPECT_FALSE(is_reserved_device_name(name)) << name;
  }
}

TEST(DosDevices, ComPortPaths) {
  EXPECT_EQ(com_port_path("COM1"), "\\\\.\\COM1");
  EXPECT_EQ(com_port_path("com3"), "\\\\.\\COM3");
  EXPECT_EQ(com_port_path("COM12"), "\\\\.\\COM12");
  EXPECT_EQ(com_port_path("COM255"), "\\\\.\\COM255");
  // Returned unchanged: COM1234 exceeds three digits, and a path already prefixed gets no second
  // prefix.
  for (const char* name : {"COM", "COM0", "COM1234", "COM1:", "CNCA0", "\\\\.\\CNCB0", "\\\\.\\COM33"}) {
    EXPECT_EQ(com_port_path(name), name) << name;
  }
}
