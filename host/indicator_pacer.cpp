/*
 * Decides when a printed indicator reaches the screen but writes nothing itself: the character
 * returned is for the caller to write, and 0 means none. indicator() records the latest state and
 * how long a request holds, due() catches up on changes the frame limit kept back, and line()
 * clears both. Without a terminal, indicators pass straight through.
 */
#include "host/indicator_pacer.h"

#include <algorithm>
#include <chrono>

namespace {

class MonotonicClock final : public ConsoleClock {
 public:
  int64_t now_us() override {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
  }
};

bool is_request(char shown) { return shown == 'R' || shown == 'W'; }

}  // namespace

ConsoleClock& monotonic_console_clock() {
  static MonotonicClock clock;
  return clock;
}

char IndicatorPacer::wanted(int64_t now) const {
  if (state_ != 'O') return state_;
  if (now < busy_until_us_) return busy_;
  // Reached when the hold ran out before any write could show the request, as after a late
  // wake-up; a request already on the screen makes this needless.
  if (missed_ && !is_request(screen_)) return missed_;
  return 'O';
}

int64_t IndicatorPacer::next_change(int64_t now) const {
  const int64_t frame_end = last_write_us_ + FRAME_US;
  if (wanted(now) != screen_) return std::max(now, frame_end);
  if (state_ == 'O' && now < busy_until_us_) return std::max(busy_until_us_, frame_end);
  return -1;
}

char IndicatorPacer::show_if_due(int64_t now) {
  const char shown = wanted(now);
  if (shown == screen_ || now - last_write_us_ < FRAME_US) return 0;
  screen_ = shown;
  last_write_us_ = now;
  missed_ = 0;
  return shown;
}

char IndicatorPacer::indicator(char shown) {
  if (!terminal_) return shown;
  const int64_t now = clock_.now_us();
  if (is_request(shown)) {
    busy_ = missed_ = shown;
    busy_until_us_ = now + FRAME_US;
  } else if (state_ == 'R') {
    // The loop says "O" once a read's reply is handed over: it is on the
    // line from now on.
    busy_until_us_ = std::max(busy_until_us_, now + reply_us_);
  }
  state_ = shown;
  return show_if_due(now);
}

char IndicatorPacer::line() {
  if (!terminal_) return 0;
  const char first = state_ != screen_ ? state_ : 0;
  state_ = screen_ = missed_ = busy_ = 0;
  last_write_us_ = clock_.now_us();
  busy_until_us_ = INT64_MIN / 2;
  return first;
}

char IndicatorPacer::due(int& wait_ms) {
  wait_ms = -1;
  if (!terminal_) return 0;
  const int64_t now = clock_.now_us();
  const char shown = show_if_due(now);
  const int64_t next = next_change(now);
  // Rounded up, because waking early would find the frame unfinished and write nothing: 16666 us
  // left gives 17 ms, not 16.
  if (next >= 0) wait_ms = static_cast<int>(std::max<int64_t>(1, (next - now + 999) / 1000));
  return shown;
}
