// The host as the server's and hedra-recover's start-up (app/) reach it: a
// small factory of the narrow objects that each host provides in its own
// folder (POSIX: posix/platform.cpp; Windows: win32/platform.cpp), of which
// CMake builds exactly one. Every rule of what the programs do and say is
// above this seam; behind it, each object does only what its system does
// differently:
//   HostProcess    standard streams, command line, environment, the break
//                  and halt signals, and an end at once (below)
//   StatusConsole  standard output as the console (host/console.h)
//   Console        standard error, written at once
//   WaitableKeyboard  standard input and the halt signals (host/poller.h)
//   LinkDevice     the link's device (host/link_device.h) that HEDRA_AUX's
//                  form names (host/link_form.h), which the start-up serves
//                  as a LinkSession (serve/link_session.h); a TCP form's is
//                  the portable socket link (serve/socket_link.h) over the
//                  host's sockets (host/sockets.h)
//   Poller         the one wait on the link, the keyboard and the console
//   DirSearch      the import's directory search (host/dir_search.h)
//   the kept disk, write-back's host files and the trace file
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
#include "host/host_files.h"
#include "host/kept_disk.h"
#include "host/link_device.h"
#include "host/link_form.h"
#include "host/link_port.h"
#include "host/poller.h"
#include "host/result.h"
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
  /// The link's name when HEDRA_AUX is unset or empty: "/dev/ttyS0" on
  /// POSIX, "COM1" on Windows.
  const char* default_link;
  /// The command that sets the link's speed: "stty" on POSIX, "mode" on
  /// Windows.
  const char* speed_command;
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

  /// Standard error, each print written at once, allocating nothing.
  virtual Console& errors() = 0;

  /// Standard input as the keyboard, and the halt signals. Not yet reading:
  /// see Keyboard::start.
  virtual WaitableKeyboard& keyboard() = 0;

  /// What the link's waits watch of console() (its held output), or
  /// ConsoleWaits::none() for a console that writes by itself.
  virtual ConsoleWaits& console_waits() = 0;

  /// The host's wait on several waitables at once.
  virtual Poller& poller() = 0;

  /// Opens and prepares the link device that `form` names (HEDRA_AUX or the
  /// default): a serial device by its path, as always, or one of the forms
  /// for an emulator, those the host has (a form it lacks is a failure).
  /// `notices` takes what the device says on standard error once it serves
  /// (a connection refused). The reason of a failure is "<name>: <why>".
  virtual Result<std::unique_ptr<LinkDevice>> open_link(const LinkForm& form, Console& notices) = 0;

  /// The process's one directory search, with the host's PathRules.
  virtual DirSearch& dir_search() = 0;

  /// Sets a leftover kept disk of the link `link_name` aside and creates the
  /// kept disk of this session (locked; in the current directory when no
  /// other user can change its entries and the user can write into it,
  /// otherwise in the user's state directory, which is then said). Never
  /// null: a kept disk that cannot be had says so on standard error and
  /// keeps nothing.
  virtual std::unique_ptr<KeptDisk> keep_disk(const std::string& link_name) = 0;

  /// Readies write-back at start-up (makes sure the current directory takes
  /// a file, keeps what write-back will need in reserve). Returns why
  /// write-back cannot work, as "cannot write into the current directory
  /// (Permission denied)", or "" when it can; the start-up only warns.
  virtual std::string prepare_write_back() = 0;

  /// The trace sink for HEDRA_TRACE=`name`: standard error for "-", else the
  /// file `name` opened for appending (never through a symbolic link),
  /// created readable and writable by the user alone when new. Null with
  /// the reason in `error` ("<name>: <why>") when it cannot be had.
  virtual std::unique_ptr<TraceSink> open_trace(const std::string& name, std::string& error) = 0;

  /// The host files of the current directory for write-back. Only one may be
  /// in use at a time.
  virtual std::unique_ptr<HostFiles> host_files() = 0;

  /// The kept disks that no running server holds: those of the current
  /// directory, in ascending byte order of their names, then those of the
  /// user's state directory with the directory each came from. Disks that
  /// are not the user's own are among them, with the reason they are refused.
  virtual std::vector<FoundKeptDisk> find_kept_disks() = 0;

  /// Removes the write-back's temporary files (".hedra-XXXXXX") of the
  /// current directory that no running process holds: left by a process
  /// that was killed while writing one.
  virtual void remove_stale_temp_files() = 0;

  /// Opens and locks the kept disk `path` (never through a symbolic link or
  /// reparse point); see HeldKeptDisk::status for the outcome. Never null.
  virtual std::unique_ptr<HeldKeptDisk> hold_kept_disk(const std::string& path) = 0;

  /// `word` as one word for the host's usual shell, for a command line the
  /// user may copy (POSIX: single quotes where needed; Windows: cmd's
  /// double quotes).
  virtual std::string shell_word(const std::string& word) = 0;
};

/// The platform this program was built for (posix/platform.cpp or
/// win32/platform.cpp); made without allocating, so that a program short of
/// memory from its first step can still say so.
Platform& host_platform();

// What a break or an end for lack of memory must undo of the kept disk and
// write-back, each host's part of them. All async-signal-safe.

/// Removes the temporary file being written by write-back, if any.
void remove_pending_temp_file();
/// Removes the kept disk when its session has not begun.
void kept_disk_remove_unused();
/// Removes an unused kept disk, or writes one line on standard error saying
/// where the disk is kept once its session began.
void kept_disk_break_notice();
