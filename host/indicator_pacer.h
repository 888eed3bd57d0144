// When the status indicators ("\rO", "\rR", "\rW") reach a terminal, so that
// a person sees what the server does: a reply leaves the server in
// microseconds, but it takes the line far longer, and a screen shows no more
// than about 60 pictures a second. The same rules on every host; the
// consoles of posix/ and win32/ write what the pacer says, when it says.
//
// On a terminal:
// - An indicator that changes what the screen shows is written at once when
//   a frame (1/60 s) has passed since the console's last write, otherwise
//   when that frame ends; the console's waits get a deadline only then.
// - A request's indicator counts as the state for at least a frame after it
//   was printed, and "R" until its reply has had time to leave at the line's
//   speed and character format (REPLY_CHARS characters); then "O". A request
//   that came and went while the screen showed "O" and could not change yet
//   is still shown, for a frame.
// - So a run of requests gives at most one write a frame, each showing the
//   state of that moment, and an isolated request exactly "\rR\rO" or
//   "\rW\rO".
// - A line (any other text) is written at once, after the latest indicator
//   if the screen does not show it yet; the next indicator starts anew.
// On a file or a pipe every indicator is written as it is printed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/line_format.h"

class ConsoleClock {
 public:
  virtual ~ConsoleClock() = default;
  /// Microseconds on a monotonic clock.
  virtual int64_t now_us() = 0;
};

/// The process's monotonic clock.
ConsoleClock& monotonic_console_clock();

class IndicatorPacer {
 public:
  static constexpr int64_t FRAME_US = 1000000 / 60;
  static constexpr size_t REPLY_CHARS = 129;  // an 'R' reply

  /// `terminal`: a terminal or console window; otherwise a file or a pipe.
  IndicatorPacer(ConsoleClock& clock, bool terminal) : clock_(clock), terminal_(terminal) {}

  /// The link's format, which sets how long a read's reply takes.
  void pace_for(const LineFormat& line) { reply_us_ = line_time_us(line, REPLY_CHARS); }

  /// The indicator `shown` ('O', 'R', 'W') was printed. Returns the one to
  /// write now, or 0 when nothing is to be written yet (see due()).
  char indicator(char shown);

  /// Text other than an indicator is about to be written, or the console is
  /// flushed: returns the indicator to write first, or 0.
  char line();

  /// Before the console waits: returns the indicator to write now, or 0.
  /// `wait_ms` is set to the milliseconds until the next one is due (at
  /// least 1), or -1 when nothing waits for time.
  char due(int& wait_ms);

 private:
  // What the screen should show at `now`; 0: nothing (after a line).
  char wanted(int64_t now) const;
  // When what the screen should show changes next; -1: not before the next print.
  int64_t next_change(int64_t now) const;
  // Writes wanted() when it changes the screen and a frame has passed.
  char show_if_due(int64_t now);

  ConsoleClock& clock_;
  bool terminal_;
  int64_t reply_us_ = 0;
  char state_ = 0;   // the latest indicator printed; 0 after a line
  char screen_ = 0;  // the indicator on the screen; 0 after a line
  char missed_ = 0;  // an 'R' or 'W' printed since the last write, not yet shown
  char busy_ = 0;    // the latest request's indicator, shown until busy_until_us_
  int64_t busy_until_us_ = INT64_MIN / 2;
  int64_t last_write_us_ = INT64_MIN / 2;
};
