// The console against real pipes and a pseudo-terminal: it never blocks,
// keeps its lines in order, and drops only superseded indicators.
#include "posix/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      r = fds[0];
      w = fds[1];
    }
    // Without O_NONBLOCK here, drain() would wait on an empty pipe for as long as the write end is
    // open; with it, read fails and the loop ends.
    fcntl(r, F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    close(r);
    close(w);
  }
  std::string drain() const {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(r, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

TEST(PosixConsole, PipeThatNobodyReadsNeverBlocksAndKeepsTheLines) {
  Pipe pipe;
  std::string out;
  {
    PosixConsole console(pipe.w);
    console.print("first line\n");
    for (int i = 0; i < 100000; ++i) console.print(i % 2 ? "\rO" : "\rR");  // 400 KB, the pipe holds 64 KiB
    EXPECT_NE(console.poll_fd(), -1) << "the console waits to be told it takes more";
    for (int k = 0; k < 3; ++k) console.print("line " + std::to_string(k) + "\n");
    console.print("\rO");
    // The reader comes back: everything held is written, in order.
    while (console.poll_fd() != -1) {
      out += pipe.drain();
      // write_held() clears blocked_ first and sets it again only on EAGAIN, so poll_fd() turns -1
      // once all whole blocks are out. A remainder under 1024 bytes stays held for flush().
      console.on_writable();
    }
    // flush() waits without limit for room, so something must read meanwhile. Only this thread
    // touches out until join(). The write end stays open, so the loop ends by the 200 ms timeout.
    std::thread reader([&] {
      pollfd in{pipe.r, POLLIN, 0};
      while (poll(&in, 1, 200) > 0) out += pipe.drain();
    });
    console.flush();
    reader.join();
  }
  out += pipe.drain();
  EXPECT_EQ(out.rfind("first line\n\rR\rO", 0), 0u);
  size_t tail = out.find("line 0\n");
  ASSERT_NE(tail, std::string::npos);
  EXPECT_EQ(out.substr(tail), "line 0\nline 1\nline 2\n\rO");
  EXPECT_LT(out.size(), 64u * 1024 + PosixConsole::BACKLOG_LIMIT);
  // "first line\n" is 11 bytes and an indicator two, so a carriage return belongs at 11, 13, 15
  // and so on; half an indicator would shift the rest.
  for (size_t i = 11; i < tail; i += 2) ASSERT_EQ(out[i], '\r') << "indicators are dropped whole, at " << i;
}

TEST(PosixConsole, PipeThatKeepsUpGetsEveryByteInBlocks) {
  Pipe pipe;
  std::string expected, out;
  {
    PosixConsole console(pipe.w);
    for (int i = 0; i < 2000; ++i) {
      std::string text = i % 100 == 0 ? "line " + std::to_string(i) + "\n" : (i % 2 ? "\rO" : "\rR");
      console.print(text);
      expected += text;
      out += pipe.drain();
      // print() writes whole blocks only. Of the 4148 bytes in all, four blocks go out here and
      // flush() writes the last 52, which the destructor would discard.
      EXPECT_EQ(out.size() % PosixConsole::BLOCK_SIZE, 0u);
    }
    console.flush();
  }
  out += pipe.drain();
  EXPECT_EQ(out, expected);
}

TEST(PosixConsole, TerminalShowsTheLatestIndicatorOncePerFrame) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  {
    PosixConsole console(slave);
    console.print("started\n");
    for (int i = 0; i < 1000; ++i) console.print(i % 2 ? "\rO" : "\rR");
    // The server's waits: each ends when the next indicator is due, until
    // nothing waits for time.
    int waits = 0;
    for (int due; (due = console.show_status()) != -1; ++waits) {
      ASSERT_LE(due, 17) << "the indicator waits at most for the next frame";
      ASSERT_LT(waits, 10);
      usleep(static_cast<useconds_t>(due) * 1000);
    }
  }
  char buf[4096];
  std::string out;
  pollfd in{master, POLLIN, 0};
  while (poll(&in, 1, 100) > 0) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(out.rfind("started\r\n", 0), 0u) << out;
  EXPECT_LE(out.size(), std::string("started\r\n").size() + 2 * 2) << "one indicator a frame, not 1000";
  EXPECT_EQ(out.substr(out.size() - 2), "\rO");
  close(master);
  close(slave);
}

// Standard error's writer on a pipe nobody reads: every print returns at
// once, whole lines wait in order, those beyond the backlog are dropped and
// counted, and the count is said once the reader is back.
TEST(PosixConsole, LinesOnAPipeThatNobodyReads) {
  Pipe pipe;
  std::string out;
  {
    PosixConsole errors(pipe.w, PosixConsole::Kind::lines);
    errors.print("first\n");
    EXPECT_EQ(pipe.drain(), "first\n") << "written at once, no block";
    const std::string line(99, 'x');
    for (int i = 0; i < 3000; ++i) errors.print(line + "\n");  // 300 KB; the pipe holds 64 KiB
    EXPECT_NE(errors.poll_fd(), -1);
    std::thread reader([&] {
      pollfd in{pipe.r, POLLIN, 0};
      while (poll(&in, 1, 300) > 0) out += pipe.drain();
    });
    errors.flush();
    reader.join();
  }
  out += pipe.drain();
  const size_t note = out.find("hedra-server: ");
  ASSERT_NE(note, std::string::npos) << out.size();
  EXPECT_EQ(note % 100, 0u) << "whole lines only";
  const size_t kept = note / 100;
  EXPECT_EQ(out.substr(note), "hedra-server: " + std::to_string(3000 - kept) +
                                  " lines for standard error were dropped: it took nothing for too long\n");
  EXPECT_GT(kept, 64u * 1024 / 100);
}

// At a break what is held is written once, before the break's own text,
// within the bound; a console given up on writes nothing.
TEST(PosixConsole, WhatIsHeldAtABreak) {
  Pipe pipe;
  PosixConsole console(pipe.w);
  console.print("banner\n");
  console.print("\rO");
  EXPECT_EQ(pipe.drain(), "") << "a pipe gets whole blocks";
  console.write_at_break({});
  console.write_at_break("break\n");
  EXPECT_EQ(pipe.drain(), "banner\n\rObreak\n");
}

// Lines of standard error for the console's own pipe keep their place
// among the console's text, and go out at once with what came before them.
TEST(PosixConsole, LinesOfAnotherWriterKeepTheirPlace) {
  Pipe pipe;
  PosixConsole console(pipe.w);
  console.print("banner\n");
  console.print_lines("hedra-server: warning\n");
  console.print("Reading ...\n");
  EXPECT_EQ(pipe.drain(), "banner\nhedra-server: warning\n");
  console.flush();
  EXPECT_EQ(pipe.drain(), "Reading ...\n");
  int fds[2];
  ASSERT_EQ(pipe2(fds, 0), 0);
  EXPECT_TRUE(same_destination(fds[1], fds[1]));
  EXPECT_FALSE(same_destination(fds[1], pipe.w));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
