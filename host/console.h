// Console output: everything the server reports goes to standard output as
// short lines and one-character status indicators.
#pragma once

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
};

// Lines of the program's own on standard error (or any console): each print
// is one line, after `prefix` ("hedra-server: ").
class ErrorConsole : public Console {
 public:
  ErrorConsole(Console& out, const char* prefix) : out_(out), prefix_(prefix) {}
  void print(std::string_view text) override;
  void flush() override { out_.flush(); }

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
