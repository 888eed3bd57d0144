#include "posix/serial_driver.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "posix/terminal.h"

namespace {

// A driver that answers (an FTDI adapter) or refuses (a pseudo-terminal),
// recording every call.
class FakeSerialDriver final : public SerialDriver {
 public:
  explicit FakeSerialDriver(bool answers, int flags = 0) : answers_(answers) { info_.flags = flags; }
  bool get(int, SerialInfo& info) override {
    calls.push_back("get");
    if (answers_) info = info_;
    return answers_;
  }
  bool set(int, const SerialInfo& info) override {
    calls.push_back(info.flags & LOW_LATENCY_FLAG ? "set low latency" : "set normal");
    info_ = info;
    return answers_;
  }
  int flags() const { return info_.flags; }
  // Another program sets the driver's flags (setserial, say).
  void set_by_another_program(int flags) { info_.flags = flags; }
  std::vector<std::string> calls;

 private:
  bool answers_;
  SerialInfo info_{};
};

// A pseudo-terminal whose slave is taken as the link through `driver`.
class LinkTerminalTest : public testing::Test {
 protected:
  void take(FakeSerialDriver& driver) {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    before_ = &use_serial_driver(driver);
    std::string why;
    ASSERT_TRUE(take_link_terminal(slave_, true, why)) << why;
  }
  // Gives the driver and the terminal back, for the next take.
  void release() {
    if (before_) use_serial_driver(*before_);
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
    before_ = nullptr;
    master_ = slave_ = -1;
  }
  void TearDown() override { release(); }
  int master_ = -1, slave_ = -1;
  SerialDriver* before_ = nullptr;
};

constexpr int OTHER_FLAG = 0x1000;  // a setting of the driver's that is not the server's

TEST_F(LinkTerminalTest, DriverThatAnswersGetsLowLatencyAndItsOldModeBack) {
  if (LOW_LATENCY_FLAG == 0) GTEST_SKIP() << "no low-latency mode on this system";
  FakeSerialDriver driver(true, OTHER_FLAG);
  take(driver);
  EXPECT_EQ(driver.calls, (std::vector<std::string>{"get", "set low latency"}));
  EXPECT_EQ(driver.flags(), OTHER_FLAG | LOW_LATENCY_FLAG);
  restore_terminal(slave_);
  EXPECT_EQ(driver.calls, (std::vector<std::string>{"get", "set low latency", "get", "set normal"}));
  EXPECT_EQ(driver.flags(), OTHER_FLAG);
}

// What another program set during the session is its own: the mode turned
// off, or set again with settings of that program's, stays as it is.
TEST_F(LinkTerminalTest, ModeAnotherProgramSetMeanwhileIsLeftAsItSetIt) {
  if (LOW_LATENCY_FLAG == 0) GTEST_SKIP() << "no low-latency mode on this system";
  const struct {
    const char* what;
    int flags;
  } cases[] = {
      {"its own settings, low latency among them", OTHER_FLAG | LOW_LATENCY_FLAG},
      {"the mode turned off", 0},
      {"the mode off, settings of its own", OTHER_FLAG},
  };
  for (const auto& c : cases) {
    FakeSerialDriver driver(true);
    take(driver);
    driver.set_by_another_program(c.flags);
    restore_terminal(slave_);
    EXPECT_EQ(driver.calls, (std::vector<std::string>{"get", "set low latency", "get"})) << c.what;
    EXPECT_EQ(driver.flags(), c.flags) << c.what;
    release();
  }
}

TEST_F(LinkTerminalTest, BreakGivesTheOldModeBackToo) {
  if (LOW_LATENCY_FLAG == 0) GTEST_SKIP() << "no low-latency mode on this system";
  FakeSerialDriver driver(true);
  take(driver);
  give_back_terminals();  // what the break handler calls
  EXPECT_EQ(driver.flags(), 0);
  forget_terminal(slave_);
}

TEST_F(LinkTerminalTest, PseudoTerminalIsAskedOnceAndLeftAlone) {
  FakeSerialDriver driver(false);
  take(driver);
  restore_terminal(slave_);
  EXPECT_EQ(driver.calls, (std::vector<std::string>{"get"}));
}

TEST_F(LinkTerminalTest, DriverAlreadyInLowLatencyIsLeftAsItWas) {
  if (LOW_LATENCY_FLAG == 0) GTEST_SKIP() << "no low-latency mode on this system";
  FakeSerialDriver driver(true, LOW_LATENCY_FLAG);
  take(driver);
  restore_terminal(slave_);
  EXPECT_EQ(driver.calls, (std::vector<std::string>{"get"}));
  EXPECT_EQ(driver.flags(), LOW_LATENCY_FLAG);
}

}  // namespace
