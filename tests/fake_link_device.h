// A scripted link device and keyboard on a fake clock, for LinkSession: the
// line's input, output, loss, signals, the operator's halt and the outcomes
// of reopens are set out in time; each wait advances the clock to the first
// of them that it watches, or to its deadline.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/link_device.h"
#include "host/link_port.h"

struct FakeLine {
  struct Arrival {
    int64_t at;
    std::string bytes;
  };
  struct Slot {  // at `at` the line takes up to `bytes` (0: progress, nothing taken yet)
    int64_t at;
    size_t bytes;
  };
  struct Wait {
    int64_t at;  // when it began
    LinkDirection direction;
    int64_t deadline;
    bool with_keyboard;
  };

  int64_t now = 0;
  std::deque<Arrival> input;     // in order of time
  int64_t lost_at = -1;          // the line fails once the input before is read
  std::string lost_why = "Input/output error";
  std::deque<Slot> output;       // in order of time; none: the line takes nothing
  bool write_fails = false;      // the line refuses every write
  std::deque<int64_t> signals;   // a signal interrupts the wait going on then
  int64_t halt_at = -1;          // the operator halts (Ctrl-D or SIGTERM)
  std::deque<Reopen> reopens;    // none left: absent
  LineFormat format{9600, 8, false, 1};
  LineSettings settings{9600, 8, LineSettings::Parity::none, 2, LineSettings::Flow::none};

  bool open = true;
  std::vector<Wait> waits;
  std::string written;
  int closes = 0;
  int reads = 0;
  int discards = 0;
  int keyboard_looks = 0;
  int keyboard_polls = 0;
  int reopen_calls = 0;

  bool arrived() const { return !input.empty() && input.front().at <= now; }
  bool lost() const { return lost_at >= 0 && now >= lost_at && !arrived(); }
  // True when some wait before `t` watched the keyboard.
  bool keyboard_watched_before(int64_t t) const {
    return std::any_of(waits.begin(), waits.end(), [t](const Wait& w) { return w.at < t && w.with_keyboard; });
  }
};

class FakeLinkDevice : public LinkDevice {
 public:
  explicit FakeLinkDevice(FakeLine& line) : line_(line) {}
  ~FakeLinkDevice() override {
    if (line_.open) close();
  }

  Reopen reopen() override {
    EXPECT_FALSE(line_.open) << "reopened while open";
    ++line_.reopen_calls;
    if (line_.reopens.empty()) return {ReopenOutcome::absent, {}};
    Reopen next = line_.reopens.front();
    line_.reopens.pop_front();
    line_.open = next.outcome == ReopenOutcome::opened;
    return next;
  }
  LinkIo peek() override {
    if (!line_.open) return {};
    if (line_.lost()) return {LinkFlow::failed, 0, line_.lost_why};
    return line_.arrived() ? LinkIo{LinkFlow::moved, line_.input.front().bytes.size(), {}} : LinkIo{};
  }
  LinkIo read(uint8_t* dst, size_t n) override {
    EXPECT_TRUE(line_.open) << "read while closed";
    ++line_.reads;
    size_t got = 0;
    while (got < n && line_.arrived()) {
      std::string& bytes = line_.input.front().bytes;
      size_t take = std::min(n - got, bytes.size());
      std::copy_n(bytes.begin(), take, dst + got);
      bytes.erase(0, take);
      got += take;
      if (bytes.empty()) line_.input.pop_front();
    }
    if (got > 0) return {LinkFlow::moved, got, {}};
    if (line_.lost()) return {LinkFlow::failed, 0, line_.lost_why};
    return {};
  }
  LinkIo write(const uint8_t* src, size_t n) override {
    EXPECT_TRUE(line_.open) << "written while closed";
    if (line_.write_fails) return {LinkFlow::failed, 0, "refused"};
    if (line_.output.empty() || line_.output.front().at > line_.now) return {};
    FakeLine::Slot& slot = line_.output.front();
    size_t take = std::min(n, slot.bytes);
    line_.written.append(reinterpret_cast<const char*>(src), take);
    slot.bytes -= take;
    if (slot.bytes == 0) line_.output.pop_front();
    return {LinkFlow::moved, take, {}};
  }
  bool wait(LinkDirection direction, int64_t deadline_ms, bool with_keyboard) override {
    line_.waits.push_back({line_.now, direction, deadline_ms, with_keyboard});
    if (line_.waits.size() > 10000) throw std::runtime_error("the session keeps waiting");
    int64_t ready = -1;  // when something the wait watches is ready
    auto consider = [&](int64_t t) {
      if (t >= 0 && (ready < 0 || t < ready)) ready = t;
    };
    if (line_.open && direction == LinkDirection::input) {
      if (!line_.input.empty()) consider(line_.input.front().at);
      consider(line_.lost_at);
    }
    if (line_.open && direction == LinkDirection::output && !line_.output.empty()) {
      consider(line_.output.front().at);
    }
    if (with_keyboard) consider(line_.halt_at);
    const int64_t signal = line_.signals.empty() ? -1 : line_.signals.front();
    return advance(ready, signal, deadline_ms);
  }
  void look_at_keyboard() override { ++line_.keyboard_looks; }
  void discard_output() override { ++line_.discards; }
  void close() override {
    EXPECT_TRUE(line_.open) << "closed twice";
    line_.open = false;
    ++line_.closes;
  }
  int64_t now_ms() override { return line_.now; }
  LineFormat line_format() override { return line_.format; }
  LineSettings line_settings() override { return line_.settings; }

 private:
  // Moves the clock to the first of `ready`, `signal` and `deadline` (-1:
  // none of it); true when it is `ready`.
  bool advance(int64_t ready, int64_t signal, int64_t deadline) {
    if (ready >= 0 && ready <= line_.now) return true;
    int64_t first = ready;
    for (int64_t t : {signal, deadline}) {
      if (t >= 0 && (first < 0 || t < first)) first = t;
    }
    if (first < 0) throw std::runtime_error("a wait with nothing to end it");
    line_.now = std::max(line_.now, first);
    if (first == signal) {
      line_.signals.pop_front();
      return false;
    }
    return first == ready;
  }

  FakeLine& line_;
};

// The operator as the session's keyboard: halts from line.halt_at on.
class FakeHaltKeyboard : public Keyboard {
 public:
  explicit FakeHaltKeyboard(FakeLine& line) : line_(line) {}
  bool halt_key_poll() override {
    ++line_.keyboard_polls;
    return line_.halt_at >= 0 && line_.now >= line_.halt_at;
  }

 private:
  FakeLine& line_;
};
