// Console output: everything the server reports goes to standard output as
// short lines and one-character status indicators.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "host/line_format.h"

class Console {
 public:
  virtual ~Console() = default;
  /// Writes `text` as it stands ("\n" stays "\n"). Failures go unnoticed.
  virtual void print(std::string_view text) = 0;
  /// Writes out whatever is still buffered.
  virtual void flush() = 0;
  /// For a break, which ends the process next: writes what is held and then
  /// `text`, waiting for the console no longer than flush does. What was held
  /// is written once, however often this is called. Async-signal-safe
  /// (Windows: safe on the break's own thread). Nothing by default.
  virtual void write_at_break(std::string_view text) { (void)text; }
};

// Lines of the program's own on standard error (or any console): each print
// is one line, after `prefix` ("hedra-server: ").
class ErrorConsole : public Console {
 public:
  ErrorConsole(Console& out, const char* prefix) : out_(out), prefix_(prefix) {}
  void print(std::string_view text) override;
  void flush() override { out_.flush(); }
  void write_at_break(std::string_view text) override { out_.write_at_break(text); }

 private:
  Console& out_;
  const char* prefix_;
};

// The console of a running server, as the link drives it while it waits:
// on a terminal, status indicators are paced (host/indicator_pacer.h), held
// back and written when due; and the last words of a process that ran out of
// memory need no allocation.
class StatusConsole : public Console {
 public:
  /// Called before the server waits: writes a held status indicator when it
  /// is due. Returns the milliseconds until a held one is due, or -1 when
  /// nothing waits for time (the server may then sleep with no timer).
  virtual int show_status() = 0;
  /// The link's format, which sets how long a read's "R" stays.
  virtual void pace_for(const LineFormat& line) = 0;
  /// Writes what is held and then `text`, allocating nothing.
  virtual void print_final(std::string_view text) = 0;
  /// For a break's line on standard error: when standard error is the
  /// console's terminal and the console's last line has no end yet (an
  /// indicator stands there), starts a new line. Async-signal-safe.
  virtual void begin_error_line() {}
};

/// True for a status indicator: "\r" and the one character it shows.
inline bool is_status_indicator(std::string_view text) { return text.size() == 2 && text[0] == '\r'; }

/// `text` as it may safely reach a terminal: each byte that could act on one
/// (below 0x20, 0x7F, and 0x80 to 0x9F) is shown as "\x" and two hex
/// digits; every other byte as it stands. Bytes 0x80 to 0x9F that are part
/// of a valid character of the console's encoding (console_encoding(): a
/// UTF-8 sequence, a double-byte character) stand too, save the C1 controls
/// written in UTF-8 (U+0080 to U+009F), whose two bytes are both escaped.
std::string escaped(std::string_view text);

// Output that a writer holds until its console, standard error or trace
// takes it, kept in storage of `Capacity` bytes that is part of the object,
// so that holding allocates nothing and a break can still write what is
// held: break_pieces may be called at any instant of the holder's work (from
// a signal handler, or the break's own thread on Windows) without a lock.
// The bytes handed out for a write in progress are left out of it, so that
// the break writes nothing twice. Emptied, it starts again at the front of
// its storage: a writer that keeps up touches only its first pages.
template <size_t Capacity>
class HeldBytes {
 public:
  static constexpr size_t CAPACITY = Capacity;

  size_t size() const { return tail_.load() - head_.load(); }
  bool empty() const { return size() == 0; }
  size_t room() const { return Capacity - size(); }

  /// Appends all of `text`; false, and nothing appended, when it does not fit.
  bool append(std::string_view text) {
    if (text.size() > room()) return false;
    const size_t tail = tail_.load();
    const size_t at = tail % Capacity;
    const size_t first = std::min(text.size(), Capacity - at);
    std::memcpy(data_ + at, text.data(), first);
    std::memcpy(data_, text.data() + first, text.size() - first);
    tail_.store(tail + text.size());  // published once the bytes are there
    return true;
  }

  /// The oldest held bytes that lie in one piece, at most `limit` of them.
  std::string_view front(size_t limit = Capacity) const {
    const size_t head = head_.load();
    const size_t at = head % Capacity;
    return {data_ + at, std::min({limit, size(), Capacity - at})};
  }

  /// The first `size` held bytes are being written: a break leaves them out.
  void writing(size_t size) { in_flight_.store(size); }

  /// The write in progress ended; it took the first `done` held bytes.
  void written(size_t done) {
    const size_t head = head_.load() + done;
    head_.store(head);
    in_flight_.store(0);
    if (head == tail_.load()) restart(head);
  }

  /// The last held byte, which must exist.
  char back() const { return data_[(tail_.load() - 1) % Capacity]; }
  /// Replaces the last held byte (a newer status indicator's character).
  void set_back(char c) { data_[(tail_.load() - 1) % Capacity] = c; }

  void clear() {
    in_flight_.store(0);
    restart(tail_.load());
  }

  /// What a break writes: the held bytes less those of a write in progress,
  /// in at most two pieces (the storage's end, then its front); the number
  /// of pieces. Async-signal-safe.
  size_t break_pieces(std::string_view pieces[2]) const {
    const size_t tail = tail_.load();  // before head: see restart
    const size_t from = head_.load() + in_flight_.load();
    if (tail <= from) return 0;
    const size_t at = from % Capacity;
    const size_t first = std::min(tail - from, Capacity - at);
    pieces[0] = {data_ + at, first};
    if (first == tail - from) return 1;
    pieces[1] = {data_, tail - from - first};
    return 2;
  }

 private:
  // Empty: both ends move on to the next start of the storage, the head
  // first, so that a break that reads the tail and then the head never sees
  // more than is held.
  void restart(size_t end) {
    const size_t next = (end / Capacity + 1) * Capacity;
    head_.store(next);
    tail_.store(next);
  }

  char data_[Capacity];
  // Positions that only grow (head <= tail), the bytes at position % Capacity.
  std::atomic<size_t> head_{0};
  std::atomic<size_t> tail_{0};
  std::atomic<size_t> in_flight_{0};
};

/// The end of the first whole lines of `text` (up to and including a "\n")
/// that fit in `room` bytes; a last line without "\n" counts as a line.
/// Lines beyond are dropped whole, never cut: *dropped counts them.
size_t lines_that_fit(std::string_view text, size_t room, size_t* dropped);

/// Names the program that the host's own lines on standard error begin with
/// ("hedra-server", the default, or "hedra-recover"); `name` must outlive
/// the process.
void name_program(const char* name);

/// The line said on standard error at the end when `count` lines for it were
/// dropped because it took nothing for too long, written into `out` (at
/// least DROPPED_NOTE_SIZE bytes) without allocating; its length.
constexpr size_t DROPPED_NOTE_SIZE = 128;
size_t dropped_lines_note(size_t count, char* out);
