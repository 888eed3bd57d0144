// A poller on a fake clock, for the waits of a link: each waitable turns
// ready at a time of its own; a wait moves the clock to the first ready one
// it watches, to the next signal (which interrupts it) or to its timeout,
// and records what it was asked.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <stdexcept>
#include <vector>

#include "host/poller.h"

class FakePoller : public Poller {
 public:
  // One wait as it was asked.
  struct Call {
    int64_t at;
    std::vector<Waitable> watched;  // the watched entries only, in order
    int timeout_ms;
  };

  Result<size_t> wait(std::span<const Waitable> watched, std::span<Woken> found, int timeout_ms) override {
    EXPECT_EQ(found.size(), watched.size());
    Call call{clock(), {}, timeout_ms};
    int64_t ready = -1;  // when the first watched one is ready
    for (const Waitable& w : watched) {
      if (!w.watched()) continue;
      call.watched.push_back(w);
      const int64_t at = ready_at(w);
      if (at >= 0 && (ready < 0 || at < ready)) ready = std::max(at, clock());
    }
    calls.push_back(call);
    on_wait(call);
    if (calls.size() > 10000) throw std::runtime_error("the waiter keeps waiting");
    if (ready < 0 || ready > clock()) {
      const int64_t deadline = timeout_ms < 0 ? -1 : clock() + timeout_ms;
      const int64_t signal = next_signal();
      int64_t first = ready;
      for (int64_t t : {signal, deadline}) {
        if (t >= 0 && (first < 0 || t < first)) first = t;
      }
      if (first < 0) throw std::runtime_error("a wait with nothing to end it");
      clock() = std::max(clock(), first);
      if (first == signal) {
        take_signal();
        return fail("interrupted");
      }
      if (first != ready) return size_t{0};
    }
    size_t count = 0;
    for (size_t i = 0; i < watched.size(); ++i) {
      const int64_t at = watched[i].watched() ? ready_at(watched[i]) : -1;
      found[i] = at >= 0 && at <= clock() ? found_as(watched[i]) : Woken::no;
      if (found[i] != Woken::no) ++count;
    }
    return count;
  }
  int64_t now_ms() override { return clock(); }

  std::vector<Call> calls;

 protected:
  virtual int64_t& clock() = 0;
  // When `w` is ready, -1: not during this wait.
  virtual int64_t ready_at(const Waitable& w) = 0;
  virtual Woken found_as(const Waitable&) { return Woken::ready; }
  // When the next signal comes (-1: none), and taking it.
  virtual int64_t next_signal() = 0;
  virtual void take_signal() = 0;
  virtual void on_wait(const Call&) {}
};

// A fake poller on a script of its own: `ready` says, by token, from when a
// waitable is ready and as what, until the test says otherwise.
class ScriptedPoller : public FakePoller {
 public:
  struct Readiness {
    int64_t at;
    Woken as = Woken::ready;
  };
  int64_t now = 0;
  std::map<intptr_t, Readiness> ready;
  std::deque<int64_t> signals;

 protected:
  int64_t& clock() override { return now; }
  int64_t ready_at(const Waitable& w) override {
    auto it = ready.find(w.token);
    return it == ready.end() ? -1 : it->second.at;
  }
  Woken found_as(const Waitable& w) override { return ready.at(w.token).as; }
  int64_t next_signal() override { return signals.empty() ? -1 : signals.front(); }
  void take_signal() override { signals.pop_front(); }
};
