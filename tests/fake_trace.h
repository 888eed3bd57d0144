// The process's trace into memory, on a clock the test moves: opened for the
// life of a TraceRecorder, closed again after it.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "host/trace.h"

struct TraceRecord {
  int64_t now = 1000;            // the clock; the trace starts at its value then
  std::string written;           // every append, in order
  std::vector<size_t> appends;   // the size of each
  std::string at_break;          // what a break appended
  bool refuse = false;           // appends fail
  const int64_t* clock = nullptr;  // when set, the clock is this one instead
};

class FakeTraceSink : public TraceSink {
 public:
  explicit FakeTraceSink(TraceRecord& record) : record_(record) {}
  bool append(std::string_view text) override {
    if (record_.refuse) return false;
    record_.written += text;
    record_.appends.push_back(text.size());
    return true;
  }
  int64_t now_ms() override { return record_.clock ? *record_.clock : record_.now; }
  void append_at_break(std::string_view text) override { record_.at_break += text; }

 private:
  TraceRecord& record_;
};

class TraceRecorder {
 public:
  explicit TraceRecorder(const int64_t* clock = nullptr) {
    record.clock = clock;
    trace().open(std::make_unique<FakeTraceSink>(record));
  }
  ~TraceRecorder() { trace().open(nullptr); }
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  /// Every line written so far, after a flush.
  std::vector<std::string> lines() {
    trace().flush();
    std::vector<std::string> out;
    std::istringstream in(record.written);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TraceRecord record;
};
