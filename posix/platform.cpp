// The POSIX host of the server and hedra-recover: a serial device or
// pseudo-terminal as the link, standard input and output as keyboard and
// console, signals for the break and halts, and the current directory for
// the kept disk and write-back.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>

#include "host/platform.h"
#include "ports/linux_ports.h"
#include "posix/console.h"
#include "posix/dir_search.h"
#include "posix/file_system.h"
#include "posix/file_tree.h"
#include "posix/link.h"
#include "posix/link_path.h"
#include "posix/poller.h"
#include "posix/signals.h"
#include "posix/terminal.h"
#include "posix/text_encoding.h"

namespace {

constexpr HostFacts FACTS = {
    {
        "--help | --version | --ports",
        "a quoted wildcard is matched by the server itself. --help (-h),\n"
        "--version and --ports are options only as the sole argument (./--help\n"
        "names a file); any other argument that begins with - and names nothing\n"
        "is an error.\n",
        "  HEDRA_AUX  the link device (default /dev/ttyS0), e.g. /dev/ttyUSB0;\n"
        "             set its line speed with stty before starting the server;\n"
        "             --ports lists the serial ports present\n",
        "Stopping: the handheld's halt, Ctrl-D, SIGTERM or SIGHUP write the new\n"
        "files back and end with status 0; Ctrl-C ends at once, writing nothing\n"
        "back (the disk stays kept for hedra-recover).\n",
        "The manual: man hedra-server\n",
        nullptr,
    },
    "/dev/ttyS0",
    "stty",
    "The manual: man hedra-recover\n",
    "/dev/ttyUSB0",
};

class PosixProcess final : public HostProcess {
 public:
  // Descriptors 0 to 2 that the caller closed are opened on /dev/null, so
  // that nothing the program opens (the signal pipe, the link) stands in for
  // the keyboard, the console or standard error.
  void prepare() override {
    for (int fd = 0; fd <= 2; ++fd) {
      if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) < 0) return;
    }
  }

  // The shell has split the command line and expanded what it could.
  Result<std::vector<std::string>> arguments(int argc, char** argv) override {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  }

  const char* setting(const char* name) override { return getenv(name); }

  HostCodesets codesets() override { return locale_codesets(); }

  void on_break(void (*handler)()) override { install_signal_handlers(handler); }

  void give_back() override { give_back_terminals(); }

  [[noreturn]] void end_now(int status) override { _exit(status); }
};

// Standard error, each print one write.
class PosixErrors final : public Console {
 public:
  void print(std::string_view text) override { write_fully(STDERR_FILENO, text.data(), text.size()); }
  void flush() override {}
};

class PosixPlatform final : public Platform {
 public:
  PosixPlatform() : keyboard_(STDIN_FILENO) {}

  const HostFacts& facts() const override { return FACTS; }
  HostProcess& process() override { return process_; }

  // Made on first use, so that a program that never prints takes nothing of
  // standard output.
  StatusConsole& console() override {
    if (!console_) console_.emplace(STDOUT_FILENO);
    return *console_;
  }

  Console& errors() override { return errors_; }

  WaitableKeyboard& keyboard() override { return keyboard_; }

  ConsoleWaits& console_waits() override {
    console();
    return *console_;
  }

  Poller& poller() override { return poller_; }

  Result<std::unique_ptr<LinkDevice>> open_link(const std::string& name) override {
    std::string error;
    std::unique_ptr<LinkDevice> device = PosixLinkDevice::open(name, error);
    if (!device) return fail(error);
    return device;
  }

  SerialPort link_port(const std::string& name) override { return system_port_at(name); }

  DirSearch& dir_search() override { return posix_dir_search(); }

  // Where there is no sysfs (another POSIX system), the reason says so.
  Result<std::vector<SerialPort>> serial_ports() override {
    PosixFileTree system;
    return linux_serial_ports(system);
  }

  FileSystem& file_system() override { return posix_file_system(); }

 private:
  PosixProcess process_;
  PosixErrors errors_;
  PosixPoller poller_;
  // The console goes last: the keyboard gives its terminal back first.
  std::optional<PosixConsole> console_;
  PosixKeyboard keyboard_;
};

}  // namespace

Platform& host_platform() {
  static PosixPlatform platform;
  return platform;
}
