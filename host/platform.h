// What the server's and hedra-recover's start-up need from the host they run
// on, as one object. Each platform provides it in its own files (POSIX:
// posix/platform.cpp; Windows: win32/platform.cpp) and CMake builds exactly
// one of them, so main.cpp and recover.cpp name no platform type at all.
// Everything behind it (link, keyboard, console, directory search, host
// files, kept disk) sits behind the narrow interfaces the portable code
// already uses: LinkPort and Keyboard (host/link_port.h; the link is a
// LinkSession of serve/ over the host's LinkDevice, host/link_device.h),
// StatusConsole (host/console.h), DirSearch and PathRules
// (host/dir_search.h, host/path_rules.h), FileSystem (host/file_system.h),
// under the kept disk, write-back's files and the trace of files/ and host/.
//
// One Platform exists per process (make_platform); its objects live as long
// as it does. The order main uses it in:
//   prepare_process, arguments, install_break, console, keyboard, open_link,
//   start_keyboard, keep_disk, prepare_write_back, (banner, import through
//   dir_search), service loop, host_files, write-back.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/console.h"
#include "host/dir_search.h"
#include "host/file_system.h"
#include "host/host_files.h"
#include "host/kept_disk.h"
#include "host/link_port.h"
#include "host/trace.h"

// The command-line arguments as the program is to take them.
struct PlatformArguments {
  /// The arguments after the program's name.
  std::vector<std::string> arguments;
  /// Empty on success; otherwise the text to write to standard error (such
  /// as ILLEGAL_ESCAPE of dos/command_line.h), with a line break after it,
  /// after which the program ends with status 1.
  std::string failure;
};

// The parts of the server's --help that differ between hosts: each names
// what a user of that host types and sees.
struct ServerHelp {
  /// The options after "hedra-server " in the usage's second line.
  const char* options;
  /// How the arguments are taken, from "load; " to the end of that paragraph.
  const char* arguments;
  /// The HEDRA_AUX lines of "Environment:".
  const char* link;
  /// The paragraph on stopping the server.
  const char* stopping;
  /// The last line: where to read more.
  const char* more;
  /// Another name of --help as the sole argument, or null.
  const char* help_alias;
};

// Which program a break ends: what the break leaves behind differs.
enum class Program { server, recover };

class Platform {
 public:
  virtual ~Platform() = default;

  /// First thing in main: makes the standard streams usable, so that nothing
  /// the program opens later stands in for them (POSIX: descriptors 0 to 2
  /// that the caller closed are opened on /dev/null).
  virtual void prepare_process() = 0;

  /// The arguments after the program's name. POSIX: argv as the shell split
  /// and expanded it. Windows: the process's unsplit command line, split by
  /// split_command_line and its marked arguments expanded by
  /// expand_arguments (dos/dos_names.h); argc/argv are not used there.
  virtual PlatformArguments arguments(int argc, char** argv) = 0;

  /// The host's parts of the server's --help.
  virtual const ServerHelp& server_help() const = 0;

  /// The link's name when HEDRA_AUX is unset or empty: "/dev/ttyS0" on
  /// POSIX, "COM1" on Windows.
  virtual const char* default_link() const = 0;

  /// The command that sets the link's speed: "stty" on POSIX, "mode" on
  /// Windows.
  virtual const char* speed_command() const = 0;

  /// Installs the handling of the break and of halts. The break (POSIX:
  /// SIGINT, SIGQUIT; Windows: Ctrl-C, Ctrl-Break) ends the process at once
  /// with status 1: terminals and console modes given back, a pending
  /// temporary file of write-back removed, for the server the kept disk's
  /// break notice (kept_disk_break_notice) written, nothing written back.
  /// A halt (POSIX: SIGTERM, SIGHUP; Windows: closing the console window,
  /// logging off, shutting down) makes the keyboard report a halt once the
  /// link is idle, as Ctrl-D does. Called once, before console().
  virtual void install_break(Program program) = 0;

  /// Standard output as the console: never holds up the link, written at
  /// once on a terminal, in 1024-byte blocks otherwise.
  virtual StatusConsole& console() = 0;

  /// Standard input as the keyboard. Not yet reading: see start_keyboard.
  virtual Keyboard& keyboard() = 0;

  /// Opens and prepares the link device `name` (HEDRA_AUX or default_link),
  /// served together with keyboard() and console(). Null with a reason in
  /// `error` ("<name>: <why>") when it cannot be used; the start-up then
  /// writes "hedra-server: cannot open link device <error>" and ends with 1.
  virtual std::unique_ptr<LinkPort> open_link(const std::string& name, std::string& error) = 0;

  /// Takes the keyboard (POSIX: raw mode when a terminal in the foreground;
  /// Windows: console input mode), after the link opened.
  virtual void start_keyboard() = 0;

  /// The host's file system, for the kept disk (files/kept_disk_session.h),
  /// write-back's files (files/temp_files.h), the trace's file
  /// (open_trace_file of host/trace.h) and the commands they tell of
  /// (shell_word).
  virtual FileSystem& file_system() = 0;

  /// The process's one directory search, with the host's PathRules.
  virtual DirSearch& dir_search() = 0;

  /// Ends the process after a failed allocation, allocating nothing:
  /// terminals given back, a pending temporary file removed; `console_text`
  /// written through the console when it is not empty, otherwise
  /// `error_line` to standard error; status 1. Safe to call from the new
  /// handler.
  [[noreturn]] virtual void exit_out_of_memory(std::string_view console_text, std::string_view error_line) = 0;
};

/// The platform this program was built for (posix/platform.cpp or
/// win32/platform.cpp).
std::unique_ptr<Platform> make_platform();
