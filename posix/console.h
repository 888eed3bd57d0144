// Standard output as the console. It never holds up the link: what the
// console cannot take at once waits in a bounded buffer and is written when
// the console takes it (the server's poll watches for that).
//
// - A regular file (or /dev/null) is written in blocks of 1024 bytes.
// - A pipe is written in blocks of 1024 bytes too, but without blocking.
// - On a terminal the status indicators ("\r" and one character) are paced
//   as host/indicator_pacer.h says: at most one write a frame, "R" until its
//   reply has left the line; the server's waits get a deadline only while one
//   is held. A file or a pipe gets every indicator.
// - Output waiting behind a console that takes nothing (a pipe nobody reads,
//   a terminal stopped with Ctrl-S) is bounded: a newer indicator replaces an
//   unwritten one at the end, and beyond BACKLOG_LIMIT bytes new text is
//   dropped. The order of what is written never changes.
// - In the background of a terminal set to `stty tostop`, output waits in
//   the same bounded buffer (the kernel would stop the server for writing,
//   see posix/signals.h) and is written once the server is in the
//   foreground again, or the setting is gone: the server looks every
//   BACKGROUND_RETRY_MS while something waits.
// - At the end (flush, print_final) the console is waited for at most
//   FINAL_WAIT_US in all; what it did not take by then is dropped, and
//   nothing more is written.
//
// - Standard error is written by a second one, of Kind::lines: each print
//   at once, a file's too, and when it takes nothing, whole lines wait in
//   the same bounded way; beyond BACKLOG_LIMIT new lines are dropped and
//   counted, and the count is said at the end. A write that a terminal
//   refuses in the background waits as the console's does.
// - At a break (write_at_break) what is held is written once, under the
//   same bound as at the end, from storage of the object's own: nothing is
//   allocated and no lock taken, as a signal handler needs.
//
// Writes that must not block go to a private descriptor: standard output
// reopened through /proc/self/fd with O_NONBLOCK, so that the open file
// description shared with the user's shell keeps its flags. A socket gets
// MSG_DONTWAIT instead; if the reopen fails, a write is made only when poll
// says the console takes it. The reopen waits until the service begins (the
// first show_status), and until then writes are made that way: under a
// tight limit of open files the link, the kept disk, write-back's reserve
// and the files being imported have their descriptors first. Standard
// error, a pipe or a terminal, is reopened so at its first print and the
// private descriptor put in the place of descriptor 2 itself (no descriptor
// is kept for it), so that no write of the process to it can block: the
// break's own lines are written there too.
#pragma once

#include <cstdint>
#include <string>

#include "host/console.h"
#include "host/indicator_pacer.h"
#include "posix/polled_console.h"

class PosixConsole final : public PolledConsole {
 public:
  /// What the descriptor is: the status console (standard output), or
  /// standard error, written a line at a time.
  enum class Kind { status, lines };
  explicit PosixConsole(int fd, Kind kind = Kind::status);
  ~PosixConsole() override;
  PosixConsole(const PosixConsole&) = delete;
  PosixConsole& operator=(const PosixConsole&) = delete;
  void print(std::string_view text) override;
  /// Writes out everything held, waiting for the console at most
  /// FINAL_WAIT_US; then drops the rest and writes nothing more. Says how
  /// many lines were dropped, if any.
  void flush() override;
  /// Called before the server waits: writes a held status indicator when it
  /// is due. Returns the milliseconds until a held one is due, or -1 when
  /// nothing waits for time (the server may then sleep with no timer).
  int show_status() override;
  void pace_for(const LineFormat& line) override { pacer_.pace_for(line); }
  /// The descriptor to poll for POLLOUT while output waits for the console,
  /// or -1.
  int poll_fd() const override;
  /// The console polled writable: writes what it takes.
  void on_writable() override;
  /// Writes what is held and then `text`, allocating nothing.
  void print_final(std::string_view text) override;
  void begin_error_line() override;
  /// Writes what is held, once, and then `text`, at most FINAL_WAIT_US in
  /// all. Async-signal-safe.
  void write_at_break(std::string_view text) override;
  /// Whole lines of another writer's for the same pipe or terminal
  /// (standard error's, see same_destination): held after what the console
  /// holds and written at once with it, so that both keep the order in which
  /// they were printed; dropped and counted as Kind::lines drops them.
  void print_lines(std::string_view text);
  /// Kind::lines: makes the descriptor one that never blocks now (see
  /// above), not at the first print.
  void prepare_lines();

  static constexpr size_t BLOCK_SIZE = 1024;
  static constexpr size_t BACKLOG_LIMIT = 64 * 1024;
  static constexpr int64_t FINAL_WAIT_US = 2000000;
  static constexpr int BACKGROUND_RETRY_MS = 250;

 private:
  enum class Mode { plain, unopened, private_fd, socket, guarded };
  // Reopens standard output as the console's own non-blocking descriptor,
  // or settles for guarded writes.
  void open_own_descriptor();
  // The same for standard error, in the place of its descriptor.
  void reopen_in_place();
  // One write without waiting; like write(2), EAGAIN when nothing was taken.
  long write_some(const char* data, size_t size);
  // Writes the first `size` held bytes, as far as the console takes them.
  void write_held(size_t size);
  // Adds `text` to what is held; a newer indicator replaces an unwritten one
  // at the end where it may.
  void hold(std::string_view text, bool indicator);
  void hold_indicator(char shown);
  // Adds the whole lines of `text` that fit, counting those that do not.
  void hold_lines(std::string_view text);
  // Room for `size` more bytes, writing what is held first if it must.
  bool make_room(size_t size);
  // Writes what is held as far as the console's kind says: all of it on a
  // terminal or for lines, whole blocks otherwise.
  void write_out();
  // True, and the console blocked, while the terminal refuses output to the
  // background.
  bool held_for_foreground();
  void flush_until(int64_t deadline_us);
  // Writes `text` without holding it, until `deadline_us`: false when the
  // console refused or the time ran out. Async-signal-safe.
  bool write_until(std::string_view text, int64_t deadline_us);
  // Waits for the console to take more, until `deadline_us` at the latest;
  // false when that has passed.
  bool wait_writable(int64_t deadline_us);

  int fd_;
  int out_fd_;
  Kind kind_;
  Mode mode_;
  bool terminal_;
  bool blocked_ = false;      // the console took less than it was given
  bool dead_ = false;         // the console refused: nothing more is written
  bool held_for_foreground_ = false;  // blocked: in the background with tostop
  bool tail_indicator_ = false;  // the held text ends with an unwritten indicator
  std::atomic<bool> break_written_{false};  // what was held went out at a break
  size_t dropped_lines_ = 0;
  IndicatorPacer pacer_;
  HeldBytes<2 * BACKLOG_LIMIT> held_;
};

/// True when descriptors `a` and `b` lead to the same pipe, socket or
/// terminal, where what each writes ends up in one stream.
bool same_destination(int a, int b);

/// Writes all of `data` to `fd`, retrying after interruptions and short
/// writes. False when the descriptor refused.
bool write_fully(int fd, const void* data, size_t size);
