// The POSIX host of the server and hedra-recover: a serial device or
// pseudo-terminal as the link, standard input and output as keyboard and
// console, signals for the break and halts, and the current directory for
// the kept disk and write-back.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <optional>

#include "files/kept_disk_session.h"
#include "files/temp_files.h"
#include "host/platform.h"
#include "posix/console.h"
#include "posix/dir_search.h"
#include "posix/file_system.h"
#include "posix/link.h"
#include "posix/signals.h"
#include "posix/terminal.h"

namespace {

// A break ends the process at once; only a half-written temporary file of
// the write-back must not be left behind. The server's kept disk stays, and
// the user is told where.
void on_server_break() {
  remove_pending_temp_file();
  begin_error_line();
  kept_disk_break_notice();
}

void on_recover_break() { remove_pending_temp_file(); }

constexpr ServerHelp HELP = {
    "--help | --version",
    "a quoted wildcard is matched by the server itself. --help and\n"
    "--version are options only as the sole argument (./--help names a file).\n",
    "  HEDRA_AUX  the link device (default /dev/ttyS0), e.g. /dev/ttyUSB0;\n"
    "             set its line speed with stty before starting the server\n",
    "Stopping: the handheld's halt, Ctrl-D, SIGTERM or SIGHUP write the new\n"
    "files back and end with status 0; Ctrl-C ends at once, writing nothing\n"
    "back (the disk stays kept for hedra-recover).\n",
    "The manual: man hedra-server\n",
    nullptr,
};

class PosixPlatform final : public Platform {
 public:
  PosixPlatform() : keyboard_(STDIN_FILENO) {}

  // Descriptors 0 to 2 that the caller closed are opened on /dev/null, so
  // that nothing the program opens (the signal pipe, the link) stands in for
  // the keyboard, the console or standard error.
  void prepare_process() override {
    for (int fd = 0; fd <= 2; ++fd) {
      if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) < 0) return;
    }
  }

  // The shell has split the command line and expanded what it could.
  PlatformArguments arguments(int argc, char** argv) override {
    return {std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), {}};
  }

  const ServerHelp& server_help() const override { return HELP; }

  const char* default_link() const override { return "/dev/ttyS0"; }

  const char* speed_command() const override { return "stty"; }

  void install_break(Program program) override {
    install_break_handlers(program == Program::server ? on_server_break : on_recover_break);
  }

  // Made on first use, so that a program that never prints takes nothing of
  // standard output.
  StatusConsole& console() override {
    if (!console_) console_.emplace(STDOUT_FILENO);
    return *console_;
  }

  Keyboard& keyboard() override { return keyboard_; }

  std::unique_ptr<LinkPort> open_link(const std::string& name, std::string& error) override {
    console();
    return open_link_session(name, keyboard_, *console_, error);
  }

  void start_keyboard() override { keyboard_.start(); }

  FileSystem& file_system() override { return posix_file_system(); }

  DirSearch& dir_search() override { return host_dir_search(); }

  [[noreturn]] void exit_out_of_memory(std::string_view console_text, std::string_view error_line) override {
    give_back_settings();
    remove_pending_temp_file();
    kept_disk_remove_unused();
    if (!console_text.empty() && console_) {
      console_->print_final(console_text);
    } else {
      write_fully(STDERR_FILENO, error_line.data(), error_line.size());
    }
    _exit(1);
  }

 private:
  // The console goes last: the keyboard gives its terminal back first.
  std::optional<PosixConsole> console_;
  PosixKeyboard keyboard_;
};

}  // namespace

std::unique_ptr<Platform> make_platform() { return std::make_unique<PosixPlatform>(); }
