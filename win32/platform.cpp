// The Windows host of the server and hedra-recover: a COM port as the link,
// the console's input and standard output as keyboard and console, the
// console's control events for the break and halts, and the current
// directory for the kept disk and write-back (win32/).
#include <windows.h>

#include <optional>

#include "dos/command_line.h"
#include "dos/dos_names.h"
#include "files/kept_disk_session.h"
#include "files/temp_files.h"
#include "host/platform.h"
#include "win32/console.h"
#include "win32/dir_search.h"
#include "win32/file_system.h"
#include "win32/link.h"
#include "win32/signals.h"

namespace {

void on_server_break() {
  remove_pending_temp_file();
  begin_error_line();
  kept_disk_break_notice();
}

void on_recover_break() { remove_pending_temp_file(); }

constexpr ServerHelp HELP = {
    "--help | --version | /?",
    "wildcards (* ? [...]) are matched by the server itself, with\n"
    "the DOS rules. --help, --version and /? are options only as the sole\n"
    "argument (./--help names a file).\n",
    "  HEDRA_AUX  the link's COM port (default COM1), e.g. COM3; set its line\n"
    "             speed with mode before starting the server, e.g.\n"
    "             mode COM3: baud=9600 data=8 parity=n stop=1\n",
    "Stopping: the handheld's halt, Ctrl-D or closing the console window write\n"
    "the new files back and end with status 0; Ctrl-C or Ctrl-Break ends at\n"
    "once, writing nothing back (the disk stays kept for hedra-recover.exe).\n",
    "Keep hedra-recover.exe beside hedra-server.exe; hedra-recover.exe --help\n"
    "tells how it writes a kept disk's files back.\n",
    "/?",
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

class Win32Platform final : public Platform {
 public:
  Win32Platform() : keyboard_(GetStdHandle(STD_INPUT_HANDLE)) {}

  // Windows opens no handle in the place of a closed standard one.
  void prepare_process() override {}

  // Windows hands over the command line unsplit and its wildcards unexpanded.
  PlatformArguments arguments(int, char**) override {
    SplitResult split = split_command_line(after_program_name(GetCommandLineA()));
    if (!split.failure.empty()) return {{}, split.failure};
    // The help as Windows programs give it, not a pattern to expand.
    if (split.arguments.size() == 1 && split.arguments[0].text == HELP.help_alias) return {{HELP.help_alias}, {}};
    Win32DirListing listing;
    ExpandResult expanded = expand_arguments(split.arguments, listing);
    return {std::move(expanded.arguments), std::move(expanded.failure)};
  }

  const ServerHelp& server_help() const override { return HELP; }

  const char* default_link() const override { return "COM1"; }

  const char* speed_command() const override { return "mode"; }

  void install_break(Program program) override {
    install_break_handlers(program == Program::server ? on_server_break : on_recover_break);
  }

  StatusConsole& console() override {
    if (!console_) console_.emplace(GetStdHandle(STD_OUTPUT_HANDLE));
    return *console_;
  }

  Keyboard& keyboard() override { return keyboard_; }

  std::unique_ptr<LinkPort> open_link(const std::string& name, std::string& error) override {
    return open_link_session(name, keyboard_, console(), error);
  }

  void start_keyboard() override { keyboard_.start(); }

  FileSystem& file_system() override { return win32_file_system(); }

  DirSearch& dir_search() override { return host_dir_search(); }

  [[noreturn]] void exit_out_of_memory(std::string_view console_text, std::string_view error_line) override {
    give_back_settings();
    remove_pending_temp_file();
    kept_disk_remove_unused();
    if (!console_text.empty() && console_) {
      console_->print_final(console_text);
    } else {
      write_fully(GetStdHandle(STD_ERROR_HANDLE), error_line.data(), error_line.size());
    }
    TerminateProcess(GetCurrentProcess(), 1);
    for (;;) {
    }
  }

 private:
  std::optional<Win32Console> console_;
  Win32Keyboard keyboard_;
};

}  // namespace

std::unique_ptr<Platform> make_platform() { return std::make_unique<Win32Platform>(); }
