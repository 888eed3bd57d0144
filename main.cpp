// Start-up of the Hedra server: opens the link, prints the banner, formats
// the disk, loads the files named on the command line, serves the handheld
// until it halts, and writes its new files back. Meanwhile a copy of the disk
// is kept in the current directory. What the host provides comes from its
// Platform (platform.h).
//
// Exit status: 0 after a finished write-back; 1 for every early end (link
// device unusable, no memory for a disk block, a break).

#include <stdio.h>
#include <stdlib.h>

#include <new>
#include <string>
#include <vector>

#include "disk/disk_image.h"
#include "files/import.h"
#include "files/kept_disk_session.h"
#include "files/temp_files.h"
#include "files/write_back.h"
#include "hedra_version.h"
#include "host/platform.h"
#include "host/trace.h"
#include "serve/service_loop.h"
#include "usage.h"

namespace {

constexpr const char* BANNER = "<<< Hedra Server: file server for the Hedra handheld, version " HEDRA_VERSION " >>>\n\n";

// Warns, but goes on: a session that only lends files needs no write-back.
void warn_if_write_back_cannot_work(Platform& platform) {
  const std::string reason = prepare_write_back(platform.file_system());
  if (!reason.empty())
    fprintf(stderr, "hedra-server: warning: %s: files saved by the handheld cannot be written back\n", reason.c_str());
}

constexpr const char* NO_MEMORY = "\nCan't get enough memory\n";
bool banner_shown = false;
// What the console is told when memory runs out during service: NO_MEMORY
// and where the disk is kept, made while memory is still to be had (empty
// until then: a static string must allocate nothing before main).
std::string no_memory_text;

int out_of_memory(Console& console, KeptDisk* kept = nullptr) {
  console.print(NO_MEMORY);
  if (kept) kept->leave(console);
  console.flush();
  trace().flush();
  return 1;
}

// A failed allocation anywhere ends the server as a disk block's does
// ("Can't get enough memory", status 1), or before the banner with one line
// on standard error, the terminals given back. It is done here, in the
// allocator's handler, because throwing needs memory too.
Platform* platform_for_no_memory = nullptr;

[[noreturn]] void no_memory() {
  static const char line[] = "hedra-server: not enough memory\n";
  if (platform_for_no_memory) platform_for_no_memory->exit_out_of_memory(
        !banner_shown ? std::string_view() : no_memory_text.empty() ? std::string_view(NO_MEMORY) : no_memory_text,
        line);
  // Before the platform is made nothing needs giving back.
  fputs(line, stderr);
  _Exit(1);
}

// The link's name: HEDRA_AUX, or the host's usual first serial port.
std::string link_path(const Platform& platform) {
  const char* aux = getenv("HEDRA_AUX");
  return aux && *aux ? aux : platform.default_link();
}

// HEDRA_TRACE names the trace of the cable; one that cannot be had is
// warned of, and the server goes on without it.
void open_trace(Platform& platform) {
  const char* name = getenv("HEDRA_TRACE");
  if (!name || !*name) return;
  std::string error;
  std::unique_ptr<TraceSink> sink = open_trace_file(platform.file_system(), name, error);
  if (!sink) fprintf(stderr, "hedra-server: warning: cannot open trace file %s; no trace is written\n", error.c_str());
  trace().open(std::move(sink));
}

// Names the device and the settings it was found with on standard error;
// the same words begin the trace.
std::string say_link(const std::string& link_name, LinkPort& link) {
  const std::string line = "link " + escaped(link_name) + ": " + link.line_settings();
  fprintf(stderr, "hedra-server: %s\n", line.c_str());
  return line;
}

// What an argument that looks like an option is told.
std::string option_note(const Platform& platform) {
  return std::string("the server takes no options: HEDRA_AUX names the link and ") + platform.speed_command() +
         " sets its speed";
}

// The session once the link is open: banner, import, service, write-back.
int serve(Platform& platform, const std::vector<std::string>& arguments, LinkPort& link, KeptDisk& kept) {
  StatusConsole& console = platform.console();
  console.print(BANNER);
  banner_shown = true;
  init_disk_image();
  ErrorConsole errors;
  if (!import_arguments(arguments, platform.dir_search(), console, errors, option_note(platform)))
    return out_of_memory(console);

  kept.start();
  no_memory_text = NO_MEMORY + kept.leave_text();
  if (service_loop(link, platform.keyboard(), console, kept) == LoopEnd::out_of_memory)
    return out_of_memory(console, &kept);
  std::unique_ptr<HostFiles> files = host_files(platform.file_system());
  kept.flush();
  ErrorConsole reasons("hedra-server: ");
  kept.finish(write_back_files(console, *files, HALT_HEADING, reasons, kept).all_done, console);
  console.flush();
  trace().flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::set_new_handler(no_memory);
  std::unique_ptr<Platform> platform = make_platform();
  platform_for_no_memory = platform.get();
  platform->prepare_process();
  PlatformArguments command_line = platform->arguments(argc, argv);
  if (!command_line.failure.empty()) {
    fprintf(stderr, "%s\n", command_line.failure.c_str());
    return 1;
  }
  if (int status = info_option(command_line.arguments, platform->server_help()); status >= 0) return status;
  platform->install_break(Program::server);
  const std::string link_name = link_path(*platform);

  platform->console();
  platform->keyboard();
  std::string error;
  std::unique_ptr<LinkPort> link = platform->open_link(link_name, error);
  if (!link) {
    fprintf(stderr, "hedra-server: cannot open link device %s\n", escaped(error).c_str());
    return 1;
  }
  const std::string link_line = say_link(link_name, *link);
  platform->start_keyboard();
  // The link's descriptor first, then the kept disk's, then write-back's
  // reserve, then the trace's: a tight limit of open files leaves out the
  // least needed.
  std::unique_ptr<KeptDisk> kept = keep_disk(platform->file_system(), link_name);  // sets a leftover aside first
  remove_stale_temp_files(platform->file_system());
  warn_if_write_back_cannot_work(*platform);  // it holds what write-back will need
  open_trace(*platform);
  trace().note(link_line);
  return serve(*platform, command_line.arguments, *link, *kept);
}
