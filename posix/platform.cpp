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
#include "serve/socket_link.h"
#include "posix/console.h"
#include "posix/dir_search.h"
#include "posix/file_system.h"
#include "posix/file_tree.h"
#include "posix/link.h"
#include "posix/link_path.h"
#include "posix/poller.h"
#include "posix/pty_link.h"
#include "posix/signals.h"
#include "posix/sockets.h"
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
        "  HEDRA_AUX  the link (default /dev/ttyS0): a serial device, e.g. /dev/ttyUSB0\n"
        "             (set its line speed with stty before starting the server),\n"
        "             or an emulator's serial port:\n"
        "    tcp-listen:[ADDR:]PORT  listen (on 127.0.0.1 unless ADDR) for the\n"
        "             emulator, e.g. qemu-system-i386 -serial tcp:127.0.0.1:6502\n"
        "    tcp:HOST:PORT  connect to an emulator that listens, e.g. qemu-system-i386\n"
        "             -serial tcp:127.0.0.1:6502,server=on,wait=off\n"
        "    pty[:PATH]  a pseudo-terminal of the server's own for the emulator to\n"
        "             open, named on standard error (and linked at PATH);\n"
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
    {true, false},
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

  void give_back() override {
    give_back_terminals();
    give_back_pty_link();
  }

  [[noreturn]] void end_now(int status) override { _exit(status); }
};

// Standard error, written as the console is, never blocking (posix/console.h).
// When it is the console's own pipe or terminal (2>&1), its lines go through
// the console, so that the two keep the order in which they were printed.
class PosixErrors final : public Console {
 public:
  explicit PosixErrors(std::optional<PosixConsole>& console) : console_(console) {}

  void print(std::string_view text) override {
    if (PosixConsole* console = shared()) {
      console->print_lines(text);
    } else {
      own_.print(text);
    }
  }

  void flush() override { own_.flush(); }

  // The console writes what it holds at a break first; a shared one has
  // these lines too.
  // Nothing is decided (or made) here: the break is a signal handler, and
  // before the first print nothing is held.
  void write_at_break(std::string_view text) override {
    if (shared_) {
      shared_->write_at_break(text);
    } else {
      own_.write_at_break(text);
    }
  }

  ConsoleWaits& waits() { return own_; }

 private:
  // Decided at the first print, when the console is made if it is not yet.
  PosixConsole* shared() {
    if (!decided_) {
      decided_ = true;
      own_.prepare_lines();
      if (same_destination(STDOUT_FILENO, STDERR_FILENO)) {
        if (!console_) console_.emplace(STDOUT_FILENO);
        shared_ = &*console_;
      }
    }
    return shared_;
  }

  std::optional<PosixConsole>& console_;
  PosixConsole own_{STDERR_FILENO, PosixConsole::Kind::lines};
  bool decided_ = false;
  PosixConsole* shared_ = nullptr;
};

// What the link's waits watch of the console and of standard error.
class StandardWaits final : public ConsoleWaits {
 public:
  StandardWaits(ConsoleWaits& console, ConsoleWaits& errors) : console_(console), errors_(errors) {}
  Waitable held_output() const override { return console_.held_output(); }
  void on_writable() override { console_.on_writable(); }
  Waitable held_error_output() const override { return errors_.held_output(); }
  void on_error_output_writable() override { errors_.on_writable(); }

 private:
  ConsoleWaits& console_;
  ConsoleWaits& errors_;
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
    if (!waits_) waits_.emplace(static_cast<PosixConsole&>(console()), errors_.waits());
    return *waits_;
  }

  Poller& poller() override { return poller_; }

  Result<std::unique_ptr<LinkDevice>> open_link(const LinkForm& form, Console& notices) override {
    if (form.kind == LinkForm::Kind::tcp_listen || form.kind == LinkForm::Kind::tcp_connect)
      return open_socket_link(form, sockets_, notices);
    if (form.kind == LinkForm::Kind::pty) return PtyLinkDevice::open(form);
    return PosixLinkDevice::open(form.path);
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
  PosixPoller poller_;
  PosixSockets sockets_;
  // Gone in reverse, each writer flushing what it holds: the keyboard gives
  // its terminal back first, and the console's text goes before standard
  // error's last lines.
  PosixErrors errors_{console_};
  std::optional<PosixConsole> console_;
  std::optional<StandardWaits> waits_;
  PosixKeyboard keyboard_;
};

}  // namespace

Platform& host_platform() {
  static PosixPlatform platform;
  return platform;
}
