// The Win32 console's last words, on a disk file and on a pipe (run under
// wine by make windows-check).
#include "win32/console.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "win32/scratch_directory.h"

namespace {

using Win32ConsoleTest = InScratchDirectory;

// What the pipe holds now, without waiting for more.
std::string available(HANDLE pipe) {
  DWORD size = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &size, nullptr) || size == 0) return "";
  std::string bytes(size, '\0');
  DWORD done = 0;
  ReadFile(pipe, bytes.data(), size, &done, nullptr);
  bytes.resize(done);
  return bytes;
}

}  // namespace

TEST_F(Win32ConsoleTest, FinalTextFollowsWhatAFileHeldInTextMode) {
  HANDLE file = CreateFileA("out.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  {
    Win32Console console(file);
    StatusConsole& status = console;
    status.print("held\n");
    EXPECT_EQ(content("out.txt"), "");  // less than a block waits
    status.print_final("out of memory\nend");
    EXPECT_EQ(content("out.txt"), "held\r\nout of memory\r\nend");
    EXPECT_EQ(status.show_status(), -1);
  }
  CloseHandle(file);
}

TEST(Win32Console, FinalTextIsOnAPipeWhenItReturns) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  {
    Win32Console console(write_end);
    StatusConsole& status = console;
    status.print("\r|");
    status.print("line\n");
    status.print_final("out of memory\n");
    EXPECT_EQ(available(read_end), "\r|line\r\nout of memory\r\n");
  }
  CloseHandle(write_end);
  CloseHandle(read_end);
}
