// The trace of the cable (HEDRA_TRACE): one line per thing that passed on
// the link or ended the session, for finding out why a handheld got no
// answer or a file came back wrong. Each line is the milliseconds since the
// trace began, a space, and the event:
//
//   R 44 129                      a read of sector 44, 129 bytes sent back
//   R 44 abandoned                the line took nothing and the operator halted
//   W 44 stored                   a write stored and acknowledged
//   W 44 refused (last byte 0xFE) a write whose mark was not 0xFF
//   W 2000 out of range           a write of a sector the disk does not have
//   D / Ctrl-D / halt signal      what halted the server
//   no request: 3 bytes: 72 77 64 a run of bytes that were no command (the
//                                 first 16 of them shown)
//   link lost: Input/output error / link reopened: 9600 baud, ...
//   reopen refused: owned by another user
//   write-back "A.TXT": done      each file of the write-back, with the words
//                                 its console line ended in
//
// Nothing is formatted while no trace is open: every event first asks
// whether one is. Lines are kept in memory and written at an idle moment of
// the link (flush) or once they are many or old (due), never in the middle
// of a request, so the trace takes no time from the handheld's exchanges. A
// request cut short is such a moment once it has stalled (see
// serve/link_waiter.h): the lines before it reach the trace then too. A
// trace on standard error is written as standard error is, never blocking
// (host/platform.h). At a break the lines held are written from storage of
// the trace's own (write_at_break), allocating nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/console.h"
#include "host/result.h"

// Where the lines go: a file opened for appending, or standard error
// (open_trace_file; a recording fake in tests).
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  /// Appends `text` (whole lines). False when it could not; the trace then
  /// ends (the host has said why on standard error).
  virtual bool append(std::string_view text) = 0;
  /// Milliseconds on a monotonic clock (the host's steady clock).
  virtual int64_t now_ms();
  /// For a break: appends `text` (lines) allocating nothing, its failure
  /// unsaid. Async-signal-safe (Windows: safe on the break's own thread).
  virtual void append_at_break(std::string_view text) { (void)text; }
};

/// The line on standard error when a trace's sink refuses: `shown` names the
/// trace, `why` says what went wrong.
std::string trace_end_warning(const std::string& shown, const std::string& why);

class FileSystem;

/// The trace sink for the file HEDRA_TRACE=`name` of `files`, opened for
/// appending (FileSystem::open_log), its lines ending as the host's text
/// files' do. A sink that cannot write says so on standard error. Fails with
/// the reason ("<name>: <why>") when it cannot be had.
Result<std::unique_ptr<TraceSink>> open_trace_file(FileSystem& files, const std::string& name);

class Console;

/// The trace sink for HEDRA_TRACE=`name` as the server opens it: for "-"
/// the lines go to `errors` (the host's standard error, which never blocks
/// and holds what it cannot write yet); any other name is open_trace_file's.
Result<std::unique_ptr<TraceSink>> open_trace(FileSystem& files, Console& errors, const std::string& name);

// How large and how old the buffered lines may grow before they are due.
constexpr size_t TRACE_DUE_BYTES = 4096;
constexpr int64_t TRACE_DUE_MS = 1000;
constexpr size_t TRACE_SHOWN_BYTES = 16;  // of a run of bytes that are no request
// What the trace holds at most: a line that finds no room has the held ones
// written first, even in the middle of a request (a link never idle).
constexpr size_t TRACE_HELD_BYTES = 64 * 1024;

class Trace {
 public:
  /// Starts tracing into `sink` (null: no trace); its clock's now is 0 ms.
  /// Lines still held for an earlier sink are written to it first.
  void open(std::unique_ptr<TraceSink> sink);
  bool on() const { return sink_ != nullptr; }

  void read(uint16_t sector, bool sent) {
    if (on()) event("R " + std::to_string(sector) + (sent ? " 129" : " abandoned"));
  }
  enum class Write { stored, refused, out_of_range };
  void write(uint16_t sector, Write outcome, uint8_t last_byte) {
    if (on()) write_event(sector, outcome, last_byte);
  }
  /// A byte at the place of a command that is none; a run of them is one
  /// line, written once the run ends (another event, an idle link).
  void stray(uint8_t byte) {
    if (on()) stray_byte(byte);
  }
  /// Any other event, in the words of the list above.
  void note(std::string_view text) {
    if (on()) event(text);
  }

  /// True while lines wait to be written.
  bool pending() const { return on() && (!held_.empty() || stray_count_ > 0); }
  /// Writes the held lines when they are many or old (a link that never goes
  /// idle for long); called when the link is idle.
  void flush_if_due();
  /// The milliseconds until the held lines are due (0: now), or -1 when
  /// none are held.
  int due_in_ms();
  /// Writes every held line.
  void flush();
  /// For a break: appends the held lines to the sink, allocating nothing
  /// (a run of stray bytes not yet a line is lost). Async-signal-safe.
  void write_at_break();

 private:
  void event(std::string_view text);
  void write_event(uint16_t sector, Write outcome, uint8_t last_byte);
  void stray_byte(uint8_t byte);
  void end_stray_run();
  void line(int64_t at, std::string_view text);
  // Hands every held line to the sink; a sink that refuses ends the trace.
  void write_held();

  std::unique_ptr<TraceSink> sink_;
  int64_t start_ = 0;
  HeldBytes<TRACE_HELD_BYTES> held_;
  int64_t held_since_ = 0;
  size_t stray_count_ = 0;
  int64_t stray_at_ = 0;
  std::string stray_shown_;
};

/// The process's trace, off until open() is called.
Trace& trace();
