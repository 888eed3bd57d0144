// An in-memory link and keyboard: the link delivers a fixed byte stream and
// records every reply; the keyboard delivers fixed keys. Once both are used
// up the keyboard reports a halt (and says so in `ran_dry`), so a loop under
// test always ends.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "host/console.h"
#include "host/link_port.h"

// Console and link output in the order they happened: console text as it
// stands, each link reply as "<n bytes>".
struct Transcript {
  std::string events;
};

class FakeLink : public LinkPort {
 public:
  explicit FakeLink(std::vector<uint8_t> input, Transcript* transcript = nullptr)
      : input_(std::move(input)), transcript_(transcript) {}

  bool link_ready() override { return pos_ < input_.size(); }
  void wait_for_input(int timeout_ms = -1) override {
    ++waits;
    wait_timeouts.push_back(timeout_ms);
    if (transcript_) transcript_->events += "<wait " + std::to_string(timeout_ms) + ">";
  }
  LinkRead link_read(uint8_t* dst, size_t n) override {
    if (input_.size() - pos_ < n) {
      pos_ = input_.size();
      return LinkRead::lost;
    }
    for (size_t i = 0; i < n; ++i) dst[i] = input_[pos_++];
    return LinkRead::complete;
  }
  LinkWrite link_write(const uint8_t* src, size_t n) override {
    sent.insert(sent.end(), src, src + n);
    ++writes;
    if (transcript_) transcript_->events += "<" + std::to_string(n) + " bytes>";
    return halt_on_write ? LinkWrite::halted : LinkWrite::sent;
  }

  std::string line_brief() override { return brief; }
  bool look_for_line_errors() override {
    ++looks;
    if (transcript_) transcript_->events += "<look>";
    return looks < looks_worth;
  }

  size_t consumed() const { return pos_; }

  std::string brief;    // the line's speed and format, as line_brief gives them
  int looks = 0;        // looks at the driver's error counts
  int looks_worth = 0;  // the looks after which a next one is still worth it

  std::vector<uint8_t> sent;
  int writes = 0;
  int waits = 0;
  bool halt_on_write = false;  // every reply stalls until the operator halts
  std::vector<int> wait_timeouts;  // the timeout of each wait, in order

 private:
  std::vector<uint8_t> input_;
  size_t pos_ = 0;
  Transcript* transcript_;
};

class FakeKeyboard : public Keyboard {
 public:
  explicit FakeKeyboard(std::deque<uint8_t> keys = {}) : keys_(std::move(keys)) {}
  bool halt_key_poll() override {
    ++polls;
    if (keys_.empty()) {
      ran_dry = true;
      return true;
    }
    uint8_t key = keys_.front();
    keys_.pop_front();
    return key == HALT_KEY;
  }
  size_t keys_left() const { return keys_.size(); }

  int polls = 0;
  bool ran_dry = false;

 private:
  std::deque<uint8_t> keys_;
};

class TranscriptConsole : public Console {
 public:
  explicit TranscriptConsole(Transcript& transcript) : transcript_(transcript) {}
  void print(std::string_view text) override { transcript_.events += text; }
  void flush() override {}

 private:
  Transcript& transcript_;
};
