// Standard output as the console on Windows. As on POSIX it never holds up
// the link:
// - a file is written in blocks of 1024 bytes, at once (a disk file never
//   keeps a write waiting for long);
// - a console window or a pipe is written by a thread of its own, from a
//   bounded backlog: a status indicator that a newer one replaces before it
//   was written is dropped, and beyond BACKLOG_LIMIT bytes new text is
//   dropped, so a pipe that nobody reads cannot stop the service;
// - in a console window the status indicators are paced as on a terminal
//   (host/indicator_pacer.h); a file or a pipe gets every one;
// - at the end the console is waited for at most FINAL_WAIT; what it did not
//   take by then is dropped, the write it is stuck in cancelled.
// - standard error is a second one, of Kind::lines: each print written at
//   once (a file's too), the writer thread's backlog bounded as the
//   console's, whole lines beyond it dropped and counted, the count said at
//   the end, which waits at most FINAL_WAIT as the console's does;
// - at a break (write_at_break, on the break's own thread) what is held is
//   written first, waited for at most FINAL_WAIT.
// "\n" is written as "\r\n", as text mode does on this host.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "host/console.h"
#include "host/indicator_pacer.h"

class Win32Console final : public StatusConsole {
 public:
  /// The status console (standard output), or standard error's lines.
  enum class Kind { status, lines };
  explicit Win32Console(HANDLE out, Kind kind = Kind::status);
  ~Win32Console() override;
  Win32Console(const Win32Console&) = delete;
  Win32Console& operator=(const Win32Console&) = delete;

  void print(std::string_view text) override;
  /// Writes out everything held, waiting for the console at most
  /// FINAL_WAIT; then drops the rest and writes nothing more.
  void flush() override;
  int show_status() override;
  void pace_for(const LineFormat& line) override { pacer_.pace_for(line); }
  /// Writes what is held and then `text`, allocating nothing.
  void print_final(std::string_view text) override;
  void begin_error_line() override;
  /// Writes what is held, once, and then `text`, waiting at most
  /// FINAL_WAIT for the writer thread; safe on the break's own thread.
  void write_at_break(std::string_view text) override;

  static constexpr size_t BLOCK_SIZE = 1024;
  static constexpr size_t BACKLOG_LIMIT = 64 * 1024;
  static constexpr std::chrono::milliseconds FINAL_WAIT{2000};
  static constexpr std::chrono::milliseconds STOP_WAIT{200};

 private:
  void write_out(const char* data, size_t size);
  // Hands `text` to the file's blocks or to the writer thread.
  void hold(std::string_view text, bool indicator);
  void hold_indicator(char shown);
  // Kind::lines: the whole lines of `text` that fit the backlog, the others
  // counted.
  void hold_lines(std::string_view text);
  // Writes `text` at once in text mode, in pieces, allocating nothing.
  void write_text_mode(std::string_view text);
  void writer();
  // Waits until the writer thread has written everything held, at most
  // FINAL_WAIT; the lock stays held, so that nothing is written meanwhile.
  std::unique_lock<std::mutex> drained();

  HANDLE out_;
  Kind kind_;
  bool file_;  // a disk file: written in blocks (lines: at once), by the caller
  std::atomic<bool> break_written_{false};
  size_t dropped_lines_ = 0;  // under mutex_
  std::string held_;
  bool tail_indicator_ = false;  // held_ ends with an unwritten indicator
  IndicatorPacer pacer_;         // used by the caller's thread only

  // The writer thread's side, for a console window or a pipe.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool writing_ = false;
  bool stop_ = false;
  bool dead_ = false;
  HANDLE writer_handle_ = nullptr;  // the writer thread, for a cancel
  std::thread thread_;
};

/// `text` with each "\n" as "\r\n", as text mode writes it on this host.
std::string text_mode(std::string_view text);

/// Writes all of `data` to `handle`; false when it refused.
bool write_handle_fully(HANDLE handle, const void* data, size_t size);
