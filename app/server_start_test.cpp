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

const std::string USAGE_ERROR =
    "Usage: hedra-server [FILE]...\n"
    "       hedra-server --help | --version\n"
    "hedra-server takes no options: HEDRA_AUX names the link, stty sets its speed\n";
const std::string NO_PORT = "hedra-server: no serial port present\n";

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
    std::string out;  // how standard output begins
  } cases[] = {
      {"arguments that cannot be split", {}, "Illegal escape", "/dev/ttyUSB0", "", 1, "Illegal escape\n", nullptr, ""},
      {"version", {"--version"}, "", "/dev/ttyUSB0", "", 0, "", nullptr, "hedra-server " HEDRA_VERSION "\n"},
      {"-h alone is the help", {"-h"}, "", "/dev/ttyUSB0", "", 0, "", nullptr, "Usage: hedra-server [FILE]...\n"},
      {"the ports present", {"--ports"}, "", "/dev/ttyUSB0", "", 0, "", "serial_ports", NO_PORT},
      {"an option the server does not have", {"-b", "9600", "notes.txt"}, "", "/dev/ttyUSB0", "", 2, USAGE_ERROR,
       nullptr, ""},
      {"one after files", {"notes.txt", "--port", "/dev/ttyUSB0"}, "", "/dev/ttyUSB0", "", 2, USAGE_ERROR, nullptr, ""},
      {"-h among others", {"-h", "notes.txt"}, "", "/dev/ttyUSB0", "", 2, USAGE_ERROR, nullptr, ""},
      {"a lone dash", {"-"}, "", "/dev/ttyUSB0", "", 2, USAGE_ERROR, nullptr, ""},
      {"link that cannot be opened", {}, "", "/dev/ttyUSB9", "No such file or directory", 1,
       "hedra-server: cannot open link device /dev/ttyUSB9: No such file or directory\n" + NO_PORT, "serial_ports", ""},
      {"an empty HEDRA_AUX is no default", {}, "", "", "", 1,
       "hedra-server: HEDRA_AUX is set but empty; it names the link (for example HEDRA_AUX=/dev/ttyUSB0)\n" + NO_PORT,
       "serial_ports", ""},
      {"a name that would act on the terminal", {}, "", "/dev/\x1b[2J", "No such file or directory", 1,
       "hedra-server: cannot open link device /dev/\\x1b[2J: No such file or directory\n" + NO_PORT, "serial_ports", ""},
      {"a form that is wrong opens nothing", {}, "", "tcp-listen:x", "", 1,
       "hedra-server: cannot open link device tcp-listen:x: \"x\" is no port (0 to 65535)\n", "console", ""},
  };
  for (const Case& c : cases) {
    FakePlatform fresh;
    fresh.fake_process().args = c.args;
    fresh.fake_process().argument_failure = c.argument_failure;
    fresh.fake_process().settings["HEDRA_AUX"] = c.aux;
    fresh.link_failure = c.link_failure;
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_server(fresh, 0, nullptr), c.status) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout().substr(0, c.out.size()), c.out) << c.name;
    EXPECT_EQ(fresh.error_text(), c.errors) << c.name;
    EXPECT_EQ(fresh.console_text(), "") << c.name;
    // What the host was asked last, after what was said.
    std::vector<std::string> calls;
    for (const std::string& e : fresh.log.events)
      if (e.rfind("error: ", 0) != 0) calls.push_back(e);
    EXPECT_EQ(calls.back(), c.last_opened ? c.last_opened : "prepare") << c.name;
  }
}

// The default link (HEDRA_AUX unset) that cannot be opened says that it is
// only the default; the system console is refused before it is opened, at
// the default as at a name.
TEST_F(ServerStartTest, TheDefaultIsSaidToBeOneAndTheConsoleIsNeverOpened) {
  const std::string DEFAULT_NOTE = "hedra-server: HEDRA_AUX names the link; /dev/ttyS0 is only its default\n";
  auto refused = [](const std::string& name) {
    return "hedra-server: not taking " + name + " as the link: it is the system console (console=ttyS0,115200n8 "
           "on the kernel's command line; its messages would reach the handheld)\n";
  };
  SerialPort console;
  console.device = "/dev/ttyS0";
  console.console = true;
  console.console_setting = "console=ttyS0,115200n8";
  struct Case {
    const char* name;
    const char* aux;  // null: unset
    bool at_console;
    std::string errors;
  } cases[] = {
      {"the default cannot be opened", nullptr, false,
       "hedra-server: cannot open link device /dev/ttyS0: Permission denied\n" + DEFAULT_NOTE},
      {"the default is the console", nullptr, true, refused("/dev/ttyS0") + DEFAULT_NOTE},
      {"a name that leads to the console", "/dev/serial0", true,
       refused("/dev/serial0")},
      {"a name that cannot be opened", "/dev/ttyUSB3", false,
       "hedra-server: cannot open link device /dev/ttyUSB3: Permission denied\n"},
  };
  for (const Case& c : cases) {
    FakePlatform fresh;
    if (c.aux) fresh.fake_process().settings["HEDRA_AUX"] = c.aux;
    fresh.link_failure = "Permission denied";
    if (c.at_console) fresh.port_at_link = console;
    EXPECT_EQ(run_server(fresh, 0, nullptr), 1) << c.name;
    EXPECT_EQ(fresh.error_text(), c.errors + NO_PORT) << c.name;
    const std::string name = c.aux ? c.aux : "/dev/ttyS0";
    EXPECT_NE(std::find(fresh.log.events.begin(), fresh.log.events.end(), "link_port " + name), fresh.log.events.end());
    const bool opened = std::find(fresh.log.events.begin(), fresh.log.events.end(), "open_link " + name) !=
                        fresh.log.events.end();
    EXPECT_EQ(opened, !c.at_console) << c.name;
  }
}

// A USB adapter is named on the link line by what the system's list tells
// of it, and a latency timer that stayed high is warned of once.
TEST_F(ServerStartTest, TheLinkLineNamesTheAdapterAndALatencyThatStayedHigh) {
  const std::string SETTINGS = ": 9600 baud, 8 data bits, no parity, 1 stop bit, no hardware flow control\n";
  SerialPort ftdi;
  ftdi.device = "/dev/ttyUSB0";
  ftdi.maker = "FTDI";
  ftdi.product = "FT232R USB UART";
  ftdi.usb_id = "0403:6001";
  SerialPort board = ftdi;
  board.maker = "Maker\x1b[2J";
  board.latency_ms = -1;
  SerialPort builtin;
  builtin.device = "/dev/ttyS1";
  builtin.driver = "serial";
  struct Case {
    SerialPort port;
    int latency_ms;
    std::string errors;
  } cases[] = {
      {ftdi, 1, "hedra-server: link /dev/ttyUSB0 (FTDI FT232R USB UART 0403:6001, latency 1 ms)" + SETTINGS},
      {ftdi, 16, "hedra-server: link /dev/ttyUSB0 (FTDI FT232R USB UART 0403:6001, latency 16 ms)" + SETTINGS +
                     "hedra-server: warning: the adapter's latency timer stays at 16 ms (the driver refused the "
                     "low-latency mode): up to 16 ms a request; as root, echo 1 > "
                     "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer lowers it until the adapter is plugged in "
                     "again, a udev rule for good (see the README)\n"},
      {board, -1, "hedra-server: link /dev/ttyUSB0 (Maker\\x1b[2J FT232R USB UART 0403:6001)" + SETTINGS},
      {builtin, -1, "hedra-server: link /dev/ttyUSB0" + SETTINGS},
  };
  for (const Case& c : cases) {
    FakePlatform fresh;
    fresh.fake_process().settings["HEDRA_AUX"] = "/dev/ttyUSB0";
    fresh.line.input = {{0, std::string(1, HALT_COMMAND)}};
    fresh.port_at_link = c.port;
    fresh.port_at_link.latency_ms = c.latency_ms;
    EXPECT_EQ(run_server(fresh, 0, nullptr), 0);
    EXPECT_EQ(fresh.error_text(), c.errors);
    release_write_back_reserve();
  }
}

// A file really named like an option is loaded: it is the directory search
// that tells, not the name.
TEST_F(ServerStartTest, AFileNamedLikeAnOptionIsLoaded) {
  platform.search.add("-b", "bytes");
  platform.fake_process().args = {"-b", "-*.txt"};
  platform.search.add("-x.txt", "more");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(platform.console_text().find(BANNER + "Reading \"-b\" ... done\nReading \"-x.txt\" ... done\n"), 0u);
  EXPECT_EQ(platform.error_text(), LINK_LINE.substr(7));
}

// The ports present follow the link's failure on standard error; --ports
// puts the same text on standard output, or says on standard error why the
// system cannot list them.
TEST_F(ServerStartTest, ThePortsPresentAfterALinkThatCannotBeOpened) {
  SerialPort ftdi;
  ftdi.device = "/dev/ttyUSB0";
  ftdi.product = "FT232R USB UART";
  ftdi.driver = "ftdi_sio";
  platform.ports = std::vector<SerialPort>{ftdi};
  platform.link_failure = "No such file or directory";
  platform.fake_process().settings["HEDRA_AUX"] = "/dev/ttyUSB1";
  EXPECT_EQ(run(), 1);
  const std::string list =
      "hedra-server: serial ports present (HEDRA_AUX names the link):\n"
      "  /dev/ttyUSB0  FT232R USB UART (ftdi_sio)\n";
  EXPECT_EQ(platform.error_text(), "hedra-server: cannot open link device /dev/ttyUSB1: No such file or directory\n" + list);

  FakePlatform listing;
  listing.fake_process().args = {"--ports"};
  listing.ports = std::vector<SerialPort>{ftdi};
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_server(listing, 0, nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), list);
  FakePlatform unlisted;
  unlisted.fake_process().args = {"--ports"};
  unlisted.ports = fail("/sys/class/tty: No such file or directory");
  EXPECT_EQ(run_server(unlisted, 0, nullptr), 1);
  EXPECT_EQ(unlisted.error_text(), "hedra-server: the serial ports present cannot be listed: /sys/class/tty: "
                                   "No such file or directory\n");
}

// A socket form goes to the platform as a form; its device, handed over
// closed, waits for the emulator after the started line, not before it; and
// what it says while it serves begins a line of its own on standard error.
TEST_F(ServerStartTest, SocketFormStartsBeforeTheEmulatorConnects) {
  platform.fake_process().settings["HEDRA_AUX"] = "tcp-listen:6502";
  platform.line.starts_open = false;
  platform.line.reopen_watched = true;
  platform.line.reopen_ready_at = 500;
  platform.line.reopens = {Reopen(ReopenOutcome::absent), Reopen(ReopenOutcome::opened)};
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
