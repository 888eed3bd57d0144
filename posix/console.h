// Standard output as the console. It never holds up the link: what the
// console cannot take at once waits in a bounded buffer and is written when
// the console takes it (the server's poll watches for that).
//
// - A regular file (or /dev/null) is written in blocks of 1024 bytes.
// - A pipe is written in blocks of 1024 bytes too, but without blocking.
// - On a terminal a status indicator ("\r" and one character) is held back:
//   it is written when the server next waits or prints a line, at most about
//   60 times a second (a screen shows no more). An indicator that a newer one
//   replaces before it could be written is dropped, and so is one that the
//   screen already shows; the latest always reaches the screen within a
//   frame, and the server then sleeps with no timer.
// - Output waiting behind a console that takes nothing (a pipe nobody reads,
//   a terminal stopped with Ctrl-S) is bounded: a newer indicator replaces an
//   unwritten one at the end, and beyond BACKLOG_LIMIT bytes new text is
//   dropped. The order of what is written never changes.
//
// Writes that must not block go to a private descriptor: standard output
// reopened through /proc/self/fd with O_NONBLOCK, so that the open file
// description shared with the user's shell keeps its flags. A socket gets
// MSG_DONTWAIT instead; if the reopen fails, a write is made only when poll
// says the console takes it. The reopen waits for the first write (the
// banner), so that under a tight limit of open files the link, the kept
// disk and write-back's reserve have their descriptors first.
#pragma once

#include <cstdint>
#include <string>

#include "posix/polled_console.h"

class PosixConsole final : public PolledConsole {
 public:
  explicit PosixConsole(int fd);
  ~PosixConsole() override;
  void print(std::string_view text) override;
  /// Writes out everything held, waiting for the console as long as it takes.
  void flush() override;
  /// Called before the server waits: writes a held status indicator when it
  /// is due. Returns the milliseconds until a held one is due, or -1 when
  /// nothing waits for time (the server may then sleep with no timer).
  int show_status() override;
  /// The descriptor to poll for POLLOUT while output waits for the console,
  /// or -1.
  int poll_fd() const override;
  /// The console polled writable: writes what it takes.
  void on_writable() override;
  /// Writes what is held and then `text`, allocating nothing.
  void print_final(std::string_view text) override;

  static constexpr size_t BLOCK_SIZE = 1024;
  static constexpr size_t BACKLOG_LIMIT = 64 * 1024;
  static constexpr int64_t FRAME_US = 1000000 / 60;

 private:
  enum class Mode { plain, unopened, private_fd, socket, guarded };
  // Reopens standard output as the console's own non-blocking descriptor,
  // or settles for guarded writes.
  void open_own_descriptor();
  // One write without waiting; like write(2), EAGAIN when nothing was taken.
  long write_some(const char* data, size_t size);
  // Writes the first `size` held bytes, as far as the console takes them.
  void write_held(size_t size);
  bool indicator_due(int64_t now_us) const;

  int fd_;
  int out_fd_;
  Mode mode_;
  bool terminal_;
  bool blocked_ = false;      // the console took less than it was given
  bool dead_ = false;         // the console refused: nothing more is written
  bool tail_indicator_ = false;  // the held text ends with an unwritten indicator
  int64_t last_write_us_ = -FRAME_US;
  char shown_ = 0;                 // the indicator on screen, 0 when not known
  unsigned unshown_indicators_ = 0;
  static constexpr unsigned CLOCK_EVERY = 32;
  std::string held_;
};

/// Writes all of `data` to `fd`, retrying after interruptions and short
/// writes. False when the descriptor refused.
bool write_fully(int fd, const void* data, size_t size);

/// CLOCK_MONOTONIC in microseconds.
int64_t monotonic_us();
