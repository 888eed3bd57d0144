#include "host/indicator_pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class FakeClock : public ConsoleClock {
 public:
  int64_t now_us() override { return now; }
  int64_t now = 1000000;
};

// What the server prints, at microseconds from the start: an indicator, or
// '\n' for a line.
struct Print {
  int64_t at_us;
  char shown;
};

constexpr LineFormat AT_9600{9600, 8, false, 1};
constexpr LineFormat AT_115200{115200, 8, false, 1};

// Runs `prints` through a pacer as a console and its server's waits do: the
// waits end when the pacer's deadline or the next print comes. Returns what
// reached the screen, as "<ms>X" for each indicator written, "<ms>|" for a
// line. `idle`: in the end the waits got no deadline.
struct Screen {
  std::string shown;
  std::vector<int64_t> writes_us;
  bool idle = false;
};

Screen play(const std::vector<Print>& prints, const LineFormat& line, bool terminal = true) {
  FakeClock clock;
  const int64_t start = clock.now;
  IndicatorPacer pacer(clock, terminal);
  pacer.pace_for(line);
  Screen screen;
  auto wrote = [&](char c) {
    if (!c) return;
    screen.shown += std::to_string((clock.now - start) / 1000) + c + " ";
    screen.writes_us.push_back(clock.now - start);
  };
  int wait_ms = -1;
  size_t i = 0;
  for (;;) {
    const bool more = i < prints.size();
    const int64_t next_print = more ? start + prints[i].at_us : -1;
    const int64_t wake = wait_ms >= 0 ? clock.now + wait_ms * 1000 : -1;
    if (wake >= 0 && (!more || wake < next_print)) {
      clock.now = wake;
      if (!more && clock.now - start > 60 * 1000000) break;  // a timer that never ends
    } else if (more) {
      clock.now = next_print;
      wrote(prints[i].shown == '\n' ? pacer.line() : pacer.indicator(prints[i].shown));
      if (prints[i].shown == '\n') wrote('|');
      ++i;
    } else {
      screen.idle = true;
      break;
    }
    wrote(pacer.due(wait_ms));
  }
  return screen;
}

// One request: its indicator, then "O" 50 us later, when it has been served.
std::vector<Print> request(char kind, int64_t at_us) { return {{at_us, kind}, {at_us + 50, 'O'}}; }

std::vector<Print> run(const std::string& kinds, int64_t from_us, int64_t every_us) {
  std::vector<Print> prints;
  for (size_t k = 0; k < kinds.size(); ++k) {
    for (const Print& p : request(kinds[k], from_us + static_cast<int64_t>(k) * every_us)) prints.push_back(p);
  }
  return prints;
}

TEST(IndicatorPacer, WhatReachesATerminal) {
  const std::vector<Print> started = {{0, '\n'}, {10, 'O'}};
  auto with = [&](std::vector<Print> more) {
    std::vector<Print> all = started;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    const char* name;
    std::vector<Print> prints;
    LineFormat line;
    std::string shown;
  } cases[] = {
      {"after a line, the first indicator waits for the frame", started, AT_9600, "0| 17O "},
      // The reply of an 'R' takes 129 x 10 bits at 9600 baud: 134.4 ms.
      {"isolated R at 9600", with(request('R', 500000)), AT_9600, "0| 17O 500R 635O "},
      {"isolated R at 115200: a frame", with(request('R', 500000)), AT_115200, "0| 17O 500R 517O "},
      {"isolated W", with(request('W', 500000)), AT_9600, "0| 17O 500W 517O "},
      {"a refused W or stray byte shows nothing", with({{500000, 'O'}}), AT_9600, "0| 17O "},
      {"W within a frame of the last write is shown when it ends", with(request('W', 25000)), AT_9600,
       "0| 17O 34W 51O "},
      {"back-to-back reads at 9600: one R, then O a line time after the last",
       with(run(std::string(2000, 'R'), 500000, 100)), AT_9600, "0| 17O 500R 834O "},
      {"a line after a read writes the O first", with({{500000, 'R'}, {500050, 'O'}, {501000, '\n'}}), AT_9600,
       "0| 17O 500R 501O 501| "},
  };
  for (const Case& c : cases) {
    Screen screen = play(c.prints, c.line);
    EXPECT_EQ(screen.shown, c.shown) << c.name;
    EXPECT_TRUE(screen.idle) << c.name << ": idle with no deadline";
  }
}

// However fast the requests come, the screen gets at most one write a frame,
// each showing the request of that moment, and the run ends on "O" within a
// frame (or the line time) after its last request.
TEST(IndicatorPacer, RunOfRequestsGetsAtMostOneWriteAFrame) {
  for (const LineFormat& line : {AT_9600, AT_115200}) {
    std::string kinds;
    for (int k = 0; k < 3000; ++k) kinds += k < 1500 ? "RW"[k % 2] : (k < 2500 ? 'W' : 'R');
    const int64_t every = 333, last = 500000 + 2999 * every;  // one second of requests
    Screen screen = play(run(kinds, 500000, every), line);
    ASSERT_GE(screen.writes_us.size(), 3u);
    for (size_t k = 1; k < screen.writes_us.size(); ++k) {
      EXPECT_GE(screen.writes_us[k] - screen.writes_us[k - 1], IndicatorPacer::FRAME_US) << screen.shown;
    }
    EXPECT_LE(screen.writes_us.size(), 64u) << screen.shown;
    EXPECT_NE(screen.shown.find("W "), std::string::npos) << "the W-only stretch shows W: " << screen.shown;
    EXPECT_EQ(screen.shown.back() == ' ' ? screen.shown[screen.shown.size() - 2] : 0, 'O') << screen.shown;
    const int64_t line_time = line_time_us(line, IndicatorPacer::REPLY_CHARS);
    EXPECT_LE(screen.writes_us.back() - last, std::max(line_time, IndicatorPacer::FRAME_US) + 1000) << screen.shown;
    EXPECT_TRUE(screen.idle);
  }
}

// A file or a pipe gets every indicator as it is printed, and no deadline.
TEST(IndicatorPacer, FileOrPipeGetsEveryIndicatorAtOnce) {
  std::vector<Print> prints = {{0, 'O'}, {5, 'R'}, {6, 'O'}, {7, 'W'}, {8, 'O'}, {9, 'O'}};
  Screen screen = play(prints, AT_9600, false);
  EXPECT_EQ(screen.shown, "0O 0R 0O 0W 0O 0O ");
  EXPECT_TRUE(screen.idle);
}

TEST(LineFormat, TimeOfAReply) {
  EXPECT_EQ(line_time_us(AT_9600, 129), 134375);
  EXPECT_EQ(line_time_us(AT_115200, 129), 11198);
  EXPECT_EQ(line_time_us({9600, 7, true, 2}, 129), 147813);
  EXPECT_EQ(line_time_us({0, 8, false, 1}, 129), 0) << "speed not known";
}

}  // namespace
