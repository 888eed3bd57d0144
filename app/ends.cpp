/*
 * Ends the process on the spot, from the break handler and from the allocator's handler. Neither
 * can be passed arguments, so what they need is held in variables shared across the file:
 * prepare_ends sets these first, and the other setters fill them in as the console and its text
 * come to exist. Both ends use the_platform unchecked, so prepare_ends has to come before
 * take_breaks.
 */
#include "app/ends.h"

#include <cstdlib>
#include <new>

#include "files/kept_disk_session.h"
#include "files/temp_files.h"

namespace {

constexpr char NO_MEMORY_LINE[] = "not enough memory\n";

Platform* the_platform = nullptr;
Program the_program = Program::server;
StatusConsole* the_console = nullptr;
std::string_view no_memory_text;

void on_break() {
  HostProcess& process = the_platform->process();
  process.give_back();
  remove_pending_temp_file();
  if (the_program == Program::server) {
    if (the_console) the_console->begin_error_line();
    kept_disk_break_notice();
  }
  process.end_now(1);
  std::_Exit(1);  // not reached: the host's end does not return
}

}  // namespace

void prepare_ends(Platform& platform, Program program) {
  the_platform = &platform;
  the_program = program;
  the_console = nullptr;
  no_memory_text = {};
  std::set_new_handler(end_for_no_memory);
}

void take_breaks() { the_platform->process().on_break(on_break); }

void ends_use_console(StatusConsole* console) { the_console = console; }

void ends_set_no_memory_text(std::string_view text) { no_memory_text = text; }

// operator new calls its handler again for as long as it returns, so this one has to end the
// process.
void end_for_no_memory() {
  HostProcess& process = the_platform->process();
  process.give_back();
  remove_pending_temp_file();
  kept_disk_remove_unused();
  if (the_console && !no_memory_text.empty()) {
    the_console->print_final(no_memory_text);
  } else {
    // Two prints, no string made: nothing may be allocated here.
    the_platform->errors().print(the_program == Program::server ? "hedra-server: " : "hedra-recover: ");
    the_platform->errors().print(NO_MEMORY_LINE);
  }
  process.end_now(1);
  std::_Exit(1);  // not reached: the host's end does not return
}
