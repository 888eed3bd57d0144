// The Windows host of the server and hedra-recover: a COM port, a TCP
// connection or a named pipe as the link, the console's input and standard
// output as keyboard and console, the console's control events for the break
// and halts, and the current directory for the kept disk and write-back
// (win32/).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "dos/command_line.h"
#include "dos/dos_names.h"
#include "host/platform.h"
#include "ports/windows_ports.h"
#include "serve/socket_link.h"
#include "win32/console.h"
#include "win32/dir_search.h"
#include "win32/file_system.h"
#include "win32/keyboard.h"
#include "win32/serial_ports.h"
#include "win32/link.h"
#include "win32/pipe_link.h"
#include "win32/poller.h"
#include "win32/signals.h"
#include "win32/sockets.h"
#include "win32/text_encoding.h"

namespace {

constexpr HostFacts FACTS = {
    {
        "--help | --version | --ports | /?",
        "wildcards (* ? [...]) are matched by the server itself, with\n"
        "the DOS rules. --help (-h, /?), --version and --ports are options only\n"
        "as the sole argument (./--help names a file); any other argument that\n"
        "begins with - and names nothing is an error.\n",
        "  HEDRA_AUX  the link (default COM1): a COM port, e.g. COM3 (set its line\n"
        "             speed with mode before starting the server, e.g.\n"
        "             mode COM3: baud=9600 data=8 parity=n stop=1),\n"
        "             or an emulator's serial port:\n"
        "    tcp-listen:[ADDR:]PORT  listen (on 127.0.0.1 unless ADDR) for the\n"
        "             emulator to connect\n"
        "    tcp:HOST:PORT  connect to an emulator that listens\n"
        "    \\\\.\\pipe\\NAME  a named pipe that a virtual machine makes, e.g.\n"
        "             VirtualBox's Host Pipe or Hyper-V's COM port;\n"
        "             --ports lists the COM ports present\n",
        "Stopping: the handheld's halt, Ctrl-D or closing the console window write\n"
        "the new files back and end with status 0; Ctrl-C or Ctrl-Break ends at\n"
        "once, writing nothing back (the disk stays kept for hedra-recover.exe).\n",
        "Keep hedra-recover.exe beside hedra-server.exe; hedra-recover.exe --help\n"
        "tells how it writes a kept disk's files back.\n",
        "/?",
    },
    "COM1",
    "mode",
    "",
    "COM3",
    {false, true},
};

// The text after the program's name: a quoted name ends at its closing
// quote, any other at the first blank or tab, as Windows itself reads it.
std::string_view after_program_name(std::string_view line) {
  size_t i = 0;
  if (!line.empty() && line[0] == '"') {
    i = line.find('"', 1);
    i = i == std::string_view::npos ? line.size() : i + 1;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
  }
  return line.substr(i);
}

// Standard error, written by a writer thread as the console is (text mode,
// a bounded backlog, a bounded wait at the end). Made at its first print:
// the platform itself is made without allocating; a print while it is being
// made (memory ran out there) is written at once.
class Win32Errors final : public Console {
 public:
  void print(std::string_view text) override {
    if (Win32Console* writer = this->writer()) {
      writer->print(text);
    } else {
      const std::string_view crlf = "\r\n";
      for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
        write_handle_fully(GetStdHandle(STD_ERROR_HANDLE), text.data(), end);
        write_handle_fully(GetStdHandle(STD_ERROR_HANDLE), crlf.data(), crlf.size());
      }
      write_handle_fully(GetStdHandle(STD_ERROR_HANDLE), text.data(), text.size());
    }
  }
  void flush() override {
    if (writer_) writer_->flush();
  }
  void write_at_break(std::string_view text) override {
    if (writer_) writer_->write_at_break(text);
  }

 private:
  Win32Console* writer() {
    if (!writer_ && !making_) {
      making_ = true;
      writer_.emplace(GetStdHandle(STD_ERROR_HANDLE), Win32Console::Kind::lines);
      making_ = false;
    }
    return writer_ ? &*writer_ : nullptr;
  }

  std::optional<Win32Console> writer_;
  bool making_ = false;
};

class Win32Process final : public HostProcess {
 public:
  // Windows opens no handle in the place of a closed standard one.
  void prepare() override {}

  // Windows hands over the command line unsplit and its wildcards unexpanded.
  Result<std::vector<std::string>> arguments(int, char**) override {
    SplitResult split = split_command_line(after_program_name(GetCommandLineA()));
    if (!split.failure.empty()) return fail(split.failure);
    // The help as Windows programs give it, not a pattern to expand.
    const char* alias = FACTS.help.help_alias;
    if (split.arguments.size() == 1 && split.arguments[0].text == alias) return std::vector<std::string>{alias};
    Win32DirListing listing;
    ExpandResult expanded = expand_arguments(split.arguments, listing);
    if (!expanded.failure.empty()) return fail(expanded.failure);
    return std::move(expanded.arguments);
  }

  const char* setting(const char* name) override { return getenv(name); }

  HostCodesets codesets() override { return code_page_codesets(); }

  void on_break(void (*handler)()) override { install_control_handler(handler); }

  void give_back() override { give_back_settings(); }

  [[noreturn]] void end_now(int status) override {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    for (;;) {
    }
  }
};

class Win32Platform final : public Platform {
 public:
  Win32Platform() : keyboard_(GetStdHandle(STD_INPUT_HANDLE)) {}

  const HostFacts& facts() const override { return FACTS; }
  HostProcess& process() override { return process_; }

  StatusConsole& console() override {
    if (!console_) console_.emplace(GetStdHandle(STD_OUTPUT_HANDLE));
    return *console_;
  }

  Console& errors() override { return errors_; }

  WaitableKeyboard& keyboard() override { return keyboard_; }

  // The console writes by a thread of its own: it holds nothing for a wait.
  ConsoleWaits& console_waits() override { return ConsoleWaits::none(); }

  Poller& poller() override { return poller_; }

  // A COM port, a TCP form as the portable socket link over Winsock, or a
  // named pipe (Windows has no pseudo-terminals: the start-up says so).
  Result<std::unique_ptr<LinkDevice>> open_link(const LinkForm& form, Console& notices) override {
    if (form.kind == LinkForm::Kind::tcp_listen || form.kind == LinkForm::Kind::tcp_connect)
      return open_socket_link(form, sockets_, notices);
    if (form.kind == LinkForm::Kind::pipe)
      return std::unique_ptr<LinkDevice>(std::make_unique<Win32PipeDevice>(form.path));
    return Win32LinkDevice::open(form.path);
  }

  DirSearch& dir_search() override { return win32_dir_search(); }

  Result<std::vector<SerialPort>> serial_ports() override {
    Result<std::vector<RegisteredPort>> registered = registered_serial_ports();
    if (!registered) return fail(registered.why());
    return windows_serial_ports(*registered);
  }

  SerialPort link_port(const std::string& name) override {
    Result<std::vector<SerialPort>> ports = serial_ports();
    return ports ? windows_port_named(*ports, name) : SerialPort{};
  }

  FileSystem& file_system() override { return win32_file_system(); }

 private:
  Win32Process process_;
  Win32Poller poller_;
  Win32Sockets sockets_;
  // Gone in reverse, each writer flushing what it holds: the console's text
  // before standard error's last lines.
  Win32Errors errors_;
  std::optional<Win32Console> console_;
  Win32Keyboard keyboard_;
};

}  // namespace

Platform& host_platform() {
  static Win32Platform platform;
  return platform;
}
