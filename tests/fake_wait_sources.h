// What a link's waits watch, as stand-ins on a ScriptedPoller's clock
// (fake_poller.h): a device that only a wait can tell about (as a descriptor
// is), a keyboard that may rest, and a console that may hold output. Each
// gives its waitable a token of its own, which the poller's script makes
// ready.
#pragma once

#include <cstdint>
#include <vector>

#include "fake_poller.h"
#include "fakes.h"
#include "host/link_device.h"
#include "host/poller.h"

constexpr intptr_t LINK_WAITABLE = 10;
constexpr intptr_t KEY_WAITABLE = 11;
constexpr intptr_t HALT_WAITABLE = 12;
constexpr intptr_t HELD_WAITABLE = 13;
constexpr intptr_t HELD_ERRORS_WAITABLE = 14;

// A device whose input only a wait tells: peek says `peeked`; `ready_at_arm`
// makes arm say ready at once (a device with input of its own to report).
class WaitedDevice : public LinkDevice {
 public:
  Reopen reopen() override { return {}; }
  LinkIo peek() override { return peeked; }
  LinkIo read(uint8_t*, size_t) override { return {}; }
  LinkIo write(const uint8_t*, size_t) override { return {}; }
  Armed arm(LinkDirection direction) override {
    ++arms;
    if (!open) return {};
    if (ready_at_arm) return {true, {}};
    const bool input = direction == LinkDirection::input;
    return {false, {input ? Waitable::Kind::readable : Waitable::Kind::writable, LINK_WAITABLE}};
  }
  void discard_output() override {}
  void close() override { open = false; }
  LineFormat line_format() override { return {}; }
  LineSettings line_settings() override { return {}; }

  LinkIo peeked;
  bool open = true;
  bool ready_at_arm = false;
  int arms = 0;
};

// A keyboard that rests until `rest_until` on the poller's clock (0: it does
// not rest) and may have something to act on (`acts`).
class RestingKeyboard : public WaitableKeyboard {
 public:
  explicit RestingKeyboard(ScriptedPoller& poller) : poller_(poller) {}
  bool halt_key_poll() override { return false; }
  Waitable key_waitable() override {
    if (rest_until != 0) return {};
    return {Waitable::Kind::readable, KEY_WAITABLE};
  }
  Waitable halt_waitable() override { return {Waitable::Kind::readable, HALT_WAITABLE}; }
  int rest_ms() override {
    if (rest_until == 0) return -1;
    if (rest_until > poller_.now) return static_cast<int>(rest_until - poller_.now);
    rest_until = 0;
    return -1;
  }
  void seen(bool waiting) override { seen_log.push_back(waiting); }
  void let_in() override {}
  bool may_act() const override { return acts; }

  int64_t rest_until = 0;
  bool acts = false;
  std::vector<bool> seen_log;  // what each wait that watched it found

 private:
  ScriptedPoller& poller_;
};

// A console that holds output for a wait while `holding`, with indicators
// due after each of `dues` (ms from each ask).
class HoldingConsole : public FakeConsole, public ConsoleWaits {
 public:
  int show_status() override {
    if (dues.empty()) return -1;
    const int due = dues.front();
    dues.erase(dues.begin());
    return due;
  }
  Waitable held_output() const override {
    if (!holding) return {};
    return {Waitable::Kind::writable, HELD_WAITABLE};
  }
  void on_writable() override {  // the console took all it held
    ++writables;
    holding = false;
  }
  Waitable held_error_output() const override {
    if (!errors_holding) return {};
    return {Waitable::Kind::writable, HELD_ERRORS_WAITABLE};
  }
  void on_error_output_writable() override {  // standard error took all it held
    ++error_writables;
    errors_holding = false;
  }

  bool holding = false;
  bool errors_holding = false;
  int error_writables = 0;
  std::vector<int> dues;
  int writables = 0;
};
