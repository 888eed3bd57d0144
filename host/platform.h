// The host as the server's and hedra-recover's start-up (app/) reach it: a
// small factory of the narrow objects that each host provides in its own
// folder (POSIX: posix/platform.cpp; Windows: win32/platform.cpp), of which
// CMake builds exactly one. Every rule of what the programs do and say is
// above this seam; behind it, each object does only what its system does
// differently:
//   HostProcess    standard streams, command line, environment, the break
//                  and halt signals, and an end at once (below)
//   StatusConsole  standard output as the console (host/console.h)
//   Console        standard error, written as the console is: never
//                  blocking, a bounded backlog, a bounded wait at the end
//   WaitableKeyboard  standard input and the halt signals (host/poller.h)
//   LinkDevice     the link's device (host/link_device.h) that HEDRA_AUX's
//                  form names (host/link_form.h), which the start-up serves
//                  as a LinkSession (serve/link_session.h); a TCP form's is
//                  the portable socket link (serve/socket_link.h) over the
//                  host's sockets (host/sockets.h)
//   Poller         the one wait on the link, the keyboard and the console
//   DirSearch      the import's directory search (host/dir_search.h)
//   FileSystem     the few file calls under the kept disk, write-back's
//                  files and the trace's file (host/file_system.h)
//   serial ports   the ports present, found without opening any
//                  (host/serial_ports.h)
//
// One Platform exists per process (host_platform); its objects live as long
// as it does and are made on first use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/console.h"
#include "host/dir_search.h"
#include "host/file_system.h"
#include "host/link_device.h"
#include "host/link_form.h"
#include "host/link_form.h"
#include "host/link_port.h"
#include "host/poller.h"
#include "host/result.h"
#include "host/text_encoding.h"
#include "host/serial_ports.h"
#include "host/trace.h"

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

// What a host's users know it by: data, no behaviour.
struct HostFacts {
  ServerHelp help;
  /// The link's name when HEDRA_AUX is unset: "/dev/ttyS0" on
  /// POSIX, "COM1" on Windows.
  const char* default_link;
  /// The command that sets the link's speed: "stty" on POSIX, "mode" on
  /// Windows.
  const char* speed_command;
  /// The last line of hedra-recover's --help, where to read more, or "".
  const char* recover_more;
  /// A link's name as a user of the host would give it: "/dev/ttyUSB0",
  /// "COM3".
  const char* example_link;
  /// The emulators' link forms the host has besides TCP.
  HostLinks links;
};

// The process as its host runs it.
class HostProcess {
 public:
  virtual ~HostProcess() = default;

  /// First thing: makes the standard streams usable, so that nothing the
  /// program opens later stands in for them (POSIX: descriptors 0 to 2 that
  /// the caller closed are opened on /dev/null).
  virtual void prepare() = 0;

  /// The arguments after the program's name. POSIX: argv as the shell split
  /// and expanded it. Windows: the process's unsplit command line, split by
  /// split_command_line and its marked arguments expanded by
  /// expand_arguments (dos/dos_names.h); argc/argv are not used there. A
  /// failure's reason is the whole text for standard error (such as
  /// ILLEGAL_ESCAPE of dos/command_line.h), without a line break.
  virtual Result<std::vector<std::string>> arguments(int argc, char** argv) = 0;

  /// The environment variable `name`, or null when it is not set.
  virtual const char* setting(const char* name) = 0;

  /// The host's encodings now, as TextEncoding::named takes them: on Windows
  /// the ANSI code page and the console's output code page (the ANSI one
  /// when there is no console); on POSIX the codeset of the locale that the
  /// environment names (LC_ALL, LC_CTYPE, LANG) for both, without changing
  /// the program's own locale.
  virtual HostCodesets codesets() = 0;

  /// Installs `on_break` for the break (POSIX: SIGINT, SIGQUIT; Windows:
  /// Ctrl-C, Ctrl-Break) and the handling of halts (POSIX: SIGTERM, SIGHUP;
  /// Windows: closing the console window, logging off, shutting down), which
  /// make the keyboard report a halt once the link is idle, as Ctrl-D does.
  /// `on_break` runs in a signal handler (Windows: the handler's thread): it
  /// may only call what is async-signal-safe, and ends the process itself.
  virtual void on_break(void (*on_break)()) = 0;

  /// Gives back what the process changed outside itself (terminal settings,
  /// console modes, the line's driver settings, the symbolic link made to
  /// the server's own pseudo-terminal). Async-signal-safe.
  virtual void give_back() = 0;

  /// Ends the process at once with `status`: nothing buffered is written, no
  /// destructor runs. Async-signal-safe.
  [[noreturn]] virtual void end_now(int status) = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  virtual const HostFacts& facts() const = 0;
  virtual HostProcess& process() = 0;

  /// Standard output as the console: never holds up the link, written at
  /// once on a terminal, in 1024-byte blocks otherwise.
  virtual StatusConsole& console() = 0;

  /// Standard error, each print written at once when it takes it, allocating
  /// nothing; otherwise held in a bounded backlog that the link's waits
  /// watch (console_waits), whole lines beyond it dropped, counted and said
  /// at the end; flush and a normal end wait for it at most as long as for
  /// the console. Lines for the console's own pipe or terminal keep their
  /// order among the console's text where the host can tell (POSIX).
  virtual Console& errors() = 0;

  /// Standard input as the keyboard, and the halt signals. Not yet reading:
  /// see Keyboard::start.
  virtual WaitableKeyboard& keyboard() = 0;

  /// What the link's waits watch of console() and errors() (their held
  /// output), or ConsoleWaits::none() for writers that write by themselves.
  virtual ConsoleWaits& console_waits() = 0;

  /// The host's wait on several waitables at once.
  virtual Poller& poller() = 0;

  /// Opens and prepares the link device that `form` names (HEDRA_AUX or the
  /// default): a serial device by its path, as always, or one of the forms
  /// for an emulator, those the host has (a form it lacks is a failure).
  /// `notices` takes what the device says on standard error once it serves
  /// (a connection refused). The reason of a failure is "<name>: <why>".
  virtual Result<std::unique_ptr<LinkDevice>> open_link(const LinkForm& form, Console& notices) = 0;

  /// What the system's list of serial ports (serial_ports) tells of the
  /// port that the link's name `name` leads to, matched by the device itself
  /// (POSIX: its sysfs entry, whatever symbolic links lead there; Windows:
  /// its COM name), opening nothing; `device` is empty when the system
  /// knows no port there (a pseudo-terminal, a name that leads nowhere).
  virtual SerialPort link_port(const std::string& name) = 0;

  /// The process's one directory search, with the host's PathRules.
  virtual DirSearch& dir_search() = 0;

  /// The serial ports present, as the system lists them (POSIX: Linux's
  /// sysfs; Windows: the registry), none of them opened; a failure with the
  /// reason when the system's list cannot be read.
  virtual Result<std::vector<SerialPort>> serial_ports() = 0;

  /// The host's file system, for the kept disk (files/kept_disk_session.h),
  /// write-back's files (files/temp_files.h), the trace's file
  /// (open_trace_file of host/trace.h) and the commands they tell of
  /// (shell_word).
  virtual FileSystem& file_system() = 0;
};

/// The platform this program was built for (posix/platform.cpp or
/// win32/platform.cpp); made without allocating, so that a program short of
/// memory from its first step can still say so.
Platform& host_platform();
