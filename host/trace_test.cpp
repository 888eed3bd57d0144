#include "host/trace.h"

#include <gtest/gtest.h>

#include "fake_file_system.h"
#include "fake_trace.h"
#include "fakes.h"
#include "host/link_device.h"

namespace {

// Each event as its line, with the milliseconds since the trace began.
TEST(Trace, EventLines) {
  TraceRecorder recorder;
  TraceRecord& r = recorder.record;
  r.now += 7;
  trace().read(44, true);
  trace().read(1023, false);
  r.now += 1;
  trace().write(44, Trace::Write::stored, 0xFF);
  trace().write(500, Trace::Write::refused, 0x0E);
  trace().write(65535, Trace::Write::out_of_range, 0xFF);
  trace().note("Ctrl-D");
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{
                                  "7 R 44 129",
                                  "7 R 1023 abandoned",
                                  "8 W 44 stored",
                                  "8 W 500 refused (last byte 0x0E)",
                                  "8 W 65535 out of range",
                                  "8 Ctrl-D",
                              }));
}

// A run of bytes that are no request is one line, stamped with its first
// byte's time, ended by the next event or a flush; 16 bytes are shown.
TEST(Trace, BytesThatAreNoRequest) {
  struct Case {
    size_t count;
    const char* line;
  } cases[] = {
      {1, "0 no request: 1 byte: 00"},
      {16, "0 no request: 16 bytes: 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
      {300, "0 no request: 300 bytes: 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ..."},
  };
  for (const Case& c : cases) {
    TraceRecorder recorder;
    for (size_t i = 0; i < c.count; ++i) {
      trace().stray(static_cast<uint8_t>(i));
      recorder.record.now = 1005;
    }
    trace().note("D");
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{c.line, "5 D"})) << c.count;
  }
  TraceRecorder recorder;
  trace().stray('x');
  trace().flush();
  trace().stray('y');
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"0 no request: 1 byte: 78", "0 no request: 1 byte: 79"}));
}

// Lines wait in memory until a flush, or until they are many or old when the
// link is idle; nothing is written for an empty trace.
TEST(Trace, HeldUntilDue) {
  TraceRecorder recorder;
  TraceRecord& r = recorder.record;
  trace().flush();
  trace().flush_if_due();
  EXPECT_FALSE(trace().pending());
  trace().read(1, true);
  EXPECT_TRUE(trace().pending());
  r.now += TRACE_DUE_MS - 1;
  trace().flush_if_due();
  EXPECT_TRUE(r.appends.empty()) << "young and few: held";
  r.now += 1;
  trace().flush_if_due();
  EXPECT_EQ(r.appends.size(), 1u) << "old: due";
  const size_t before = r.appends.size();
  while (r.appends.size() == before) {
    trace().read(2, true);
    trace().flush_if_due();
  }
  EXPECT_GE(r.appends.back(), TRACE_DUE_BYTES) << "many: due";
  EXPECT_LT(r.appends.back(), TRACE_DUE_BYTES + 32);
}

// A break writes the held lines from the trace's own storage, leaving what
// is held as it was; a run of stray bytes that is no line yet is not among
// them. When the lines are due is said for a wait's timer.
TEST(Trace, HeldLinesAtABreakAndWhenDue) {
  TraceRecorder recorder;
  TraceRecord& r = recorder.record;
  EXPECT_EQ(trace().due_in_ms(), -1);
  trace().read(1, true);
  r.now += 300;
  trace().read(2, false);
  trace().stray(0x41);
  EXPECT_EQ(trace().due_in_ms(), TRACE_DUE_MS - 300);
  trace().write_at_break();
  EXPECT_EQ(r.at_break, "0 R 1 129\n300 R 2 abandoned\n");
  EXPECT_TRUE(r.appends.empty());
  r.now += TRACE_DUE_MS;
  EXPECT_EQ(trace().due_in_ms(), 0);
  trace().flush();
  EXPECT_EQ(r.written, "0 R 1 129\n300 R 2 abandoned\n300 no request: 1 byte: 41\n");
  EXPECT_EQ(trace().due_in_ms(), -1);
  r.at_break.clear();
  trace().write_at_break();
  EXPECT_EQ(r.at_break, "") << "nothing held";
}

// Lines that find no room have the held ones written first; the trace
// holds at most TRACE_HELD_BYTES.
TEST(Trace, HoldsBoundedLines) {
  TraceRecorder recorder;
  for (int i = 0; i < 10000; ++i) trace().note("W 1 stored");
  ASSERT_FALSE(recorder.record.appends.empty());
  for (size_t size : recorder.record.appends) EXPECT_LE(size, TRACE_HELD_BYTES);
  EXPECT_EQ(recorder.lines().size(), 10000u);
}

// A sink that fails ends the trace: nothing more is formatted or written.
TEST(Trace, EndsWhenItsSinkFails) {
  TraceRecorder recorder;
  recorder.record.refuse = true;
  trace().read(1, true);
  trace().flush();
  EXPECT_FALSE(trace().on());
  trace().read(2, true);
  EXPECT_FALSE(trace().pending());
}

TEST(Trace, OffByDefault) {
  EXPECT_FALSE(trace().on());
  trace().read(1, true);
  trace().stray(0);
  EXPECT_FALSE(trace().pending());
}

TEST(LineSettings, InWords) {
  using P = LineSettings::Parity;
  using F = LineSettings::Flow;
  struct Case {
    LineSettings line;
    const char* words;
  } cases[] = {
      {{9600, 8, P::none, 2, F::none}, "9600 baud, 8 data bits, no parity, 1 stop bit, no hardware flow control"},
      {{115200, 7, P::even, 4, F::rts_cts},
       "115200 baud, 7 data bits, even parity, 2 stop bits, hardware flow control (RTS/CTS)"},
      {{1200, 5, P::odd, 3, F::dtr_dsr},
       "1200 baud, 5 data bits, odd parity, 1.5 stop bits, hardware flow control (DTR/DSR)"},
      {{0, 8, P::mark, 2, F::none}, "speed unknown, 8 data bits, mark parity, 1 stop bit, no hardware flow control"},
      {{300, 8, P::space, 2, F::none}, "300 baud, 8 data bits, space parity, 1 stop bit, no hardware flow control"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_line(c.line), c.words);
}

// The trace's file: its lines end as the host's text files' do, and a sink
// that cannot write says so, but standard error, which has no one to tell.
TEST(TraceFile, OpenedWrittenAndRefused) {
  FakeFileSystem fs;
  fs.crlf = true;
  Result<std::unique_ptr<TraceSink>> opened = open_trace_file(fs, "cable.trace");
  ASSERT_TRUE(opened) << opened.why();
  std::unique_ptr<TraceSink> sink = std::move(*opened);
  EXPECT_TRUE(sink->append("1 R 44 129\n2 D\n"));
  EXPECT_EQ(fs.content("cable.trace"), "1 R 44 129\r\n2 D\r\n");
  fs.faults["write cable.trace"] = fail("No space left on device");
  EXPECT_FALSE(sink->append("3 Ctrl-D\n"));
  EXPECT_EQ(fs.said_at_once, "hedra-server: warning: trace cable.trace: No space left on device; the trace ends here\n");

  // "-" is standard error, as the host writes it: never blocking.
  fs.said_at_once.clear();
  FakeConsole errors;
  sink = std::move(*open_trace(fs, errors, "-"));
  EXPECT_TRUE(sink->append("1 D\n"));
  EXPECT_EQ(errors.out, "1 D\n");
  EXPECT_EQ(fs.said_at_once, "");

  fs.faults["open link.trace"] = fail("a symbolic link (not followed)", Cause::not_a_file);
  EXPECT_EQ(open_trace_file(fs, "link.trace").why(), "link.trace: a symbolic link (not followed)");
}

// The trace holds every request: a file that another user owns, or one with
// a second name that may be a file of the user's own elsewhere, never takes it.
TEST(TraceFile, AnotherUsersFileOrOneOfSeveralNamesIsRefusedUntouched) {
  struct Case {
    bool own;
    unsigned links;
    const char* refusal;
  } cases[] = {
      {false, 1, "planted.trace: owned by nobody (uid 65534), not by you (root)"},
      {true, 2, "planted.trace: a file with 2 names (hard links)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    FakeFileSystem fs;
    FakeFileSystem::File& planted = fs.put("planted.trace", "theirs\n");
    planted.own = c.own;
    planted.foreign = c.own ? "" : "owned by nobody (uid 65534), not by you (root)";
    planted.links = c.links;
    const Result<std::unique_ptr<TraceSink>> opened = open_trace_file(fs, "planted.trace");
    EXPECT_FALSE(opened);
    EXPECT_EQ(opened.why(), c.refusal);
    EXPECT_EQ(fs.content("planted.trace"), "theirs\n");
  }
}

}  // namespace
