// A scripted link device, keyboard and poller on a fake clock, for
// LinkSession: the line's input, output, loss, signals, the operator's halt
// and the outcomes of reopens are set out in time; each wait advances the
// clock to the first of them that it watches, or to its deadline.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "fake_poller.h"
#include "host/link_device.h"
#include "host/link_port.h"
#include "host/poller.h"

// The tokens of the fake's waitables.
constexpr intptr_t LINK_TOKEN = 1;
constexpr intptr_t KEY_TOKEN = 2;
constexpr intptr_t HALT_TOKEN = 3;
constexpr intptr_t REOPEN_TOKEN = 4;  // what a closed device watches, when it watches anything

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
  bool starts_open = true;       // false: handed over closed (a socket not yet connected)
  bool reopen_watched = false;   // while closed, the device watches what tells a reopen may succeed,
  int64_t reopen_ready_at = -1;  // which is ready from then on (-1: never)
  LineFormat format{9600, 8, false, 1};
  LineSettings settings{9600, 8, LineSettings::Parity::none, 2, LineSettings::Flow::none};
  // What each ask of the driver's error counts finds in turn (the last one
  // again once they run out); none: the driver counts no errors.
  std::deque<LineErrors> error_counts;
  int error_asks = 0;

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
  explicit FakeLinkDevice(FakeLine& line) : line_(line) { line_.open = line_.starts_open; }
  ~FakeLinkDevice() override {
    if (line_.open) close();
  }

  Reopen reopen() override {
    EXPECT_FALSE(line_.open) << "reopened while open";
    ++line_.reopen_calls;
    if (line_.reopens.empty()) return Reopen(ReopenOutcome::absent);
    Reopen next = line_.reopens.front();
    line_.reopens.pop_front();
    line_.open = next.outcome() == ReopenOutcome::opened;
    return next;
  }
  LinkIo peek() override {
    if (!line_.open) return {};
    if (line_.lost()) return LinkIo(fail(line_.lost_why));
    return line_.arrived() ? LinkIo::moved(line_.input.front().bytes.size()) : LinkIo{};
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
    if (got > 0) return LinkIo::moved(got);
    if (line_.lost()) return LinkIo(fail(line_.lost_why));
    return {};
  }
  LinkIo write(const uint8_t* src, size_t n) override {
    EXPECT_TRUE(line_.open) << "written while closed";
    if (line_.write_fails) return LinkIo(fail("refused"));
    if (line_.output.empty() || line_.output.front().at > line_.now) return {};
    FakeLine::Slot& slot = line_.output.front();
    size_t take = std::min(n, slot.bytes);
    line_.written.append(reinterpret_cast<const char*>(src), take);
    slot.bytes -= take;
    if (slot.bytes == 0) line_.output.pop_front();
    return LinkIo::moved(take);
  }
  Armed arm(LinkDirection direction) override {
    if (!line_.open) return line_.reopen_watched ? Armed{false, {Waitable::Kind::readable, REOPEN_TOKEN}} : Armed{};
    const bool input = direction == LinkDirection::input;
    return {false, {input ? Waitable::Kind::readable : Waitable::Kind::writable, LINK_TOKEN}};
  }
  void discard_output() override { ++line_.discards; }
  void close() override {
    EXPECT_TRUE(line_.open) << "closed twice";
    line_.open = false;
    ++line_.closes;
  }
  LineFormat line_format() override { return line_.format; }
  LineSettings line_settings() override { return line_.settings; }
  bool starts_open() const override { return line_.starts_open; }
  Result<LineErrors> line_errors() override {
    EXPECT_TRUE(line_.open) << "error counts asked while closed";
    ++line_.error_asks;
    if (line_.error_counts.empty()) return fail("Inappropriate ioctl for device");
    const LineErrors counts = line_.error_counts.front();
    if (line_.error_counts.size() > 1) line_.error_counts.pop_front();
    return counts;
  }

 private:
  FakeLine& line_;
};

// The waits on the line: the link is ready when input arrives or the line is
// lost (input) or when the line takes more (output), the keyboard and the
// halt signal when the operator halts. Each wait is recorded in line.waits.
class FakeLinePoller : public FakePoller {
 public:
  explicit FakeLinePoller(FakeLine& line) : line_(line) {}

 protected:
  int64_t& clock() override { return line_.now; }
  int64_t ready_at(const Waitable& w) override {
    if (w.token == REOPEN_TOKEN) return line_.reopen_ready_at;
    if (w.token != LINK_TOKEN) return line_.halt_at;
    if (w.kind == Waitable::Kind::writable) return line_.output.empty() ? -1 : line_.output.front().at;
    const int64_t arrival = line_.input.empty() ? -1 : line_.input.front().at;
    if (arrival < 0 || line_.lost_at < 0) return std::max(arrival, line_.lost_at);
    return std::min(arrival, line_.lost_at);
  }
  int64_t next_signal() override { return line_.signals.empty() ? -1 : line_.signals.front(); }
  void take_signal() override { line_.signals.pop_front(); }
  void on_wait(const Call& call) override {
    FakeLine::Wait wait{call.at, LinkDirection::input, NO_DEADLINE, false};
    if (call.timeout_ms >= 0) wait.deadline = call.at + call.timeout_ms;
    for (const Waitable& w : call.watched) {
      if (w.token == LINK_TOKEN && w.kind == Waitable::Kind::writable) wait.direction = LinkDirection::output;
      if (w.token == KEY_TOKEN) wait.with_keyboard = true;
    }
    line_.waits.push_back(wait);
  }

 private:
  FakeLine& line_;
};

// The operator as the session's keyboard: halts from line.halt_at on.
class FakeHaltKeyboard : public WaitableKeyboard {
 public:
  explicit FakeHaltKeyboard(FakeLine& line) : line_(line) {}
  bool halt_key_poll() override {
    ++line_.keyboard_polls;
    return halted();
  }
  Waitable key_waitable() override { return {Waitable::Kind::readable, KEY_TOKEN}; }
  Waitable halt_waitable() override { return {Waitable::Kind::readable, HALT_TOKEN}; }
  int rest_ms() override { return -1; }
  void seen(bool) override {}
  void let_in() override { ++line_.keyboard_looks; }
  bool may_act() const override { return halted(); }

 private:
  bool halted() const { return line_.halt_at >= 0 && line_.now >= line_.halt_at; }

  FakeLine& line_;
};
