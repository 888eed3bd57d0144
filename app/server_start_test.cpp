#include "app/server_start.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/ends.h"
#include "files/temp_files.h"
#include "fake_platform.h"
#include "hedra_version.h"
#include "serve/service_loop.h"

namespace {

const std::string BANNER =
    "<<< Hedra Server: file server for the Hedra handheld, version " HEDRA_VERSION " >>>\n\n";
const std::string KEPT = "/home/ann/work/.hedra-ttyUSB0.disk";
const std::string LINK_LINE =
    "error: hedra-server: link /dev/ttyUSB0: 9600 baud, 8 data bits, no parity, 1 stop bit, no hardware flow control\n";

// A write of data sector `sector` as the handheld sends it.
std::string write_request(uint16_t sector) {
  std::string bytes = {static_cast<char>(WRITE_COMMAND), static_cast<char>(sector), static_cast<char>(sector >> 8)};
  bytes.resize(bytes.size() + WRITE_PACKET_SIZE - 1, 'x');
  bytes.push_back(static_cast<char>(WRITE_MARK));
  return bytes;
}

// Blocks until `limit` have been given, then the allocator's failure: the
// end that the new handler runs.
class ScarceMemory : public BlockMemory {
 public:
  explicit ScarceMemory(int limit) : limit_(limit) {}
  std::unique_ptr<Block> get_block() override {
    if (given_++ >= limit_) end_for_no_memory();
    return std::make_unique<Block>();
  }

 private:
  int limit_;
  int given_ = 0;
};

class ServerStartTest : public ::testing::Test {
 protected:
  ServerStartTest() {
    platform.fake_process().settings["HEDRA_AUX"] = "/dev/ttyUSB0";
    platform.line.input = {{0, std::string(1, HALT_COMMAND)}};
  }

  // A session that ends at once keeps write-back's reserve of this fake's.
  ~ServerStartTest() override { release_write_back_reserve(); }

  int run(BlockMemory& memory = host_block_memory()) {
    try {
      return run_server(platform, 0, nullptr, memory);
    } catch (const Ended& end) {
      ended = true;
      return end.status;
    }
  }

  // The position of the first event that begins with `start`; -1 if none.
  int at(const std::string& start) const {
    const auto& events = platform.log.events;
    auto it = std::find_if(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(start, 0) == 0; });
    return it == events.end() ? -1 : static_cast<int>(it - events.begin());
  }

  FakePlatform platform;
  bool ended = false;
};

// The link first, then the kept disk, write-back's reserve and the trace, all
// before the banner; the link named on standard error in between.
TEST_F(ServerStartTest, OpensInOrderAndSaysTheLinkBeforeTheBanner) {
  platform.fake_process().settings["HEDRA_TRACE"] = "/trace";
  platform.files.temp_refusal = "Permission denied";
  EXPECT_EQ(run(), 0);
  const std::string order[] = {"prepare", "on_break", "console", "open_link /dev/ttyUSB0", LINK_LINE,
                         "keyboard start", "create_new .hedra-ttyUSB0.disk", "list ", "create_temp",
                         "error: hedra-server: warning: cannot write into the current directory",
                         "open_log /trace", "error: hedra-server: warning: cannot open trace file /trace: Permission denied",
                         "console: " + BANNER, "console: \nHedra server started.\n", "console: \r*\nHedra server halted"};
  int previous = -1;
  for (const std::string& event : order) {
    const int now = at(event);
    EXPECT_GT(now, previous) << event;
    previous = std::max(previous, now);
  }
  EXPECT_NE(platform.error_text().find("warning: cannot write into the current directory (Permission denied): "
                                       "files saved by the handheld cannot be written back\n"),
            std::string::npos);
  EXPECT_FALSE(platform.files.has(".hedra-ttyUSB0.disk"));  // every file came back
}

// Every early end: its status, what it said, and how far it got.
TEST_F(ServerStartTest, EarlyEndsSayWhyAndOpenNothingAfter) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string argument_failure;
    std::string aux;
    std::string link_failure;
    int status;
    std::string errors;
    const char* last_opened;
  } cases[] = {
      {"arguments that cannot be split", {}, "Illegal escape", "/dev/ttyUSB0", "", 1, "Illegal escape\n", nullptr},
      {"version", {"--version"}, "", "/dev/ttyUSB0", "", 0, "", nullptr},
      {"link that cannot be opened", {}, "", "/dev/ttyUSB9", "No such file or directory", 1,
       "hedra-server: cannot open link device /dev/ttyUSB9: No such file or directory\n", "open_link /dev/ttyUSB9"},
      {"empty HEDRA_AUX is the default", {}, "", "", "Permission denied", 1,
       "hedra-server: cannot open link device /dev/ttyS0: Permission denied\n", "open_link /dev/ttyS0"},
      {"a name that would act on the terminal", {}, "", "/dev/\x1b[2J", "No such file or directory", 1,
       "hedra-server: cannot open link device /dev/\\x1b[2J: No such file or directory\n", "open_link /dev/\x1b[2J"},
      {"a form that is wrong opens nothing", {}, "", "tcp-listen:x", "", 1,
       "hedra-server: cannot open link device tcp-listen:x: \"x\" is no port (0 to 65535)\n", "console"},
  };
  for (const Case& c : cases) {
    FakePlatform fresh;
    fresh.fake_process().args = c.args;
    fresh.fake_process().argument_failure = c.argument_failure;
    fresh.fake_process().settings["HEDRA_AUX"] = c.aux;
    fresh.link_failure = c.link_failure;
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_server(fresh, 0, nullptr), c.status) << c.name;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fresh.error_text(), c.errors) << c.name;
    EXPECT_EQ(fresh.console_text(), "") << c.name;
    // What the host was asked last, after what was said.
    std::vector<std::string> calls;
    for (const std::string& e : fresh.log.events)
      if (e.rfind("error: ", 0) != 0) calls.push_back(e);
    EXPECT_EQ(calls.back(), c.last_opened ? c.last_opened : "prepare") << c.name;
  }
}

// A socket form goes to the platform as a form; its device, handed over
// closed, waits for the emulator after the started line, not before it; and
// what it says while it serves begins a line of its own on standard error.
TEST_F(ServerStartTest, SocketFormStartsBeforeTheEmulatorConnects) {
  platform.fake_process().settings["HEDRA_AUX"] = "tcp-listen:6502";
  platform.line.starts_open = false;
  platform.line.reopen_watched = true;
  platform.line.reopen_ready_at = 500;
  platform.line.reopens = {{ReopenOutcome::absent, {}}, {ReopenOutcome::opened, {}}};
  platform.line.input = {{600, std::string(1, HALT_COMMAND)}};
  platform.log.on_event = [this](const std::string& event) {
    if (event.find("Hedra server started.") != std::string::npos) platform.link_notices->print("a notice\n");
  };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(platform.opened_form.kind, LinkForm::Kind::tcp_listen);
  EXPECT_EQ(platform.opened_form.host, "127.0.0.1");
  EXPECT_EQ(platform.opened_form.port, 6502);
  EXPECT_NE(at("error: hedra-server: link tcp-listen:6502: 9600 baud"), -1);
  EXPECT_LT(at("console: \nHedra server started.\n"), at("console: \nLink is up (tcp-listen:6502: "));
  EXPECT_NE(at("error: hedra-server: a notice\n"), -1);
}

// Memory that runs out during service: the console says so and where the
// disk is kept, with the text made before service began; status 1.
TEST_F(ServerStartTest, NoMemoryDuringServiceNamesWhereTheDiskIsKept) {
  platform.line.input = {{0, write_request(100) + std::string(1, HALT_COMMAND)}};
  ScarceMemory memory(0);
  EXPECT_EQ(run(memory), 1);
  EXPECT_TRUE(ended);
  EXPECT_EQ(platform.log.events.back(), "end 1");
  EXPECT_NE(at("console final: \nCan't get enough memory\nThe disk is kept in \"" + KEPT + "\""), -1);
  EXPECT_TRUE(platform.files.has(".hedra-ttyUSB0.disk"));
  EXPECT_EQ(at("console: \r*\nHedra server halted"), -1);  // nothing written back
}

// Before the banner there is no console text to end on: one line on
// standard error instead.
TEST_F(ServerStartTest, NoMemoryBeforeTheBannerIsOneErrorLine) {
  platform.log.on_event = [](const std::string& event) {
    if (event == "list ") end_for_no_memory();
  };
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(platform.error_text(), LINK_LINE.substr(7) + "hedra-server: not enough memory\n");
  EXPECT_EQ(platform.console_text(), "");
  EXPECT_LT(at("give_back"), at("end 1"));
  EXPECT_FALSE(platform.files.has(".hedra-ttyUSB0.disk"));  // nothing of the handheld's was in it
}

// The break: what the process changed given back, the kept disk's notice,
// then status 1, with nothing written back.
TEST_F(ServerStartTest, BreakGivesBackAndLeavesTheKeptDiskNotice) {
  platform.log.on_event = [this](const std::string& event) {
    if (event == "console: \nHedra server started.\n") platform.fake_process().break_handler();
  };
  EXPECT_EQ(run(), 1);
  EXPECT_LT(at("give_back"), at("end 1"));
  EXPECT_EQ(platform.files.said_at_once.rfind("hedra-server: break: nothing was written back; the disk is kept in " + KEPT, 0),
            0u) << platform.files.said_at_once;
  EXPECT_TRUE(platform.files.has(".hedra-ttyUSB0.disk"));
}

}  // namespace
