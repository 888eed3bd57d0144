#include "app/server_start.h"

#include <string>
#include <string_view>
#include <vector>

#include "app/ends.h"
#include "app/usage.h"
#include "files/import.h"
#include "files/kept_disk_session.h"
#include "files/temp_files.h"
#include "files/write_back.h"
#include "hedra_version.h"
#include "host/trace.h"
#include "serve/link_session.h"
#include "ports/link_port_facts.h"
#include "ports/port_list.h"
#include "serve/service_loop.h"

namespace {

constexpr const char* BANNER = "<<< Hedra Server: file server for the Hedra handheld, version " HEDRA_VERSION " >>>\n\n";
constexpr const char* NO_MEMORY = "\nCan't get enough memory\n";

// What the console is told when memory runs out during service: NO_MEMORY
// and where the disk is kept, made while memory is still to be had.
std::string no_memory_text;

// Standard error once the console may stand on an indicator: each line
// begins a line of its own on a shared terminal.
class ServiceErrors final : public Console {
 public:
  ServiceErrors(StatusConsole& console, Console& errors) : console_(console), errors_(errors) {}
  void print(std::string_view text) override {
    console_.begin_error_line();
    errors_.print(text);
  }
  void flush() override { errors_.flush(); }

 private:
  StatusConsole& console_;
  Console& errors_;
};

int out_of_memory(Console& console, KeptDisk* kept = nullptr) {
  console.print(NO_MEMORY);
  if (kept) kept->leave(console);
  console.flush();
  trace().flush();
  return 1;
}

class ServerStart {
 public:
  ServerStart(Platform& platform, BlockMemory& memory)
      : platform_(platform), memory_(memory), errors_(platform.errors(), "hedra-server: ") {}

  int run(int argc, char** argv);

 private:
  int refuse_options(const std::vector<std::string>& arguments);
  Result<std::string> link_name();
  std::unique_ptr<LinkDevice> open_link(const std::string& name, Console& notices);
  std::string say_link(const std::string& name, LinkSession& link);
  void warn_if_write_back_cannot_work();
  void open_trace();
  int serve(const std::vector<std::string>& arguments, LinkPort& link, KeptDisk& kept);
  int write_back(StatusConsole& console, KeptDisk& kept);

  Platform& platform_;
  BlockMemory& memory_;
  ErrorConsole errors_;
  bool named_ = false;  // HEDRA_AUX names the link, not the host's default
};

// HEDRA_AUX, or the host's usual first serial port when it is unset. Set but
// empty, it is a mistake (a script's variable that came out empty), not a
// wish for the default: the reason names the variable.
Result<std::string> ServerStart::link_name() {
  const char* aux = platform_.process().setting("HEDRA_AUX");
  named_ = aux != nullptr;
  if (aux && !*aux)
    return fail(std::string("HEDRA_AUX is set but empty; it names the link (for example HEDRA_AUX=") +
                platform_.facts().example_link + ")");
  return std::string(aux ? aux : platform_.facts().default_link);
}

// Opens the link `name` as its form says, or says on standard error why
// not: the system console is refused before anything opens it. A serial
// device that cannot be had is most often the wrong name, or a default
// nobody named: the ports that are there tell the right one.
std::unique_ptr<LinkDevice> ServerStart::open_link(const std::string& name, Console& notices) {
  const Result<LinkForm> form = link_form(name);
  if (!form) {
    errors_.print("cannot open link device " + escaped(name + ": " + form.why()) + "\n");
    return nullptr;
  }
  if (const std::string unavailable = unavailable_form(*form, platform_.facts().links); !unavailable.empty()) {
    errors_.print("cannot open link device " + escaped(unavailable) + "\n");
    return nullptr;
  }
  const bool serial = form->kind == LinkForm::Kind::device;
  const std::string refusal = serial ? console_refusal(platform_.link_port(name)) : "";
  if (refusal.empty()) {
    Result<std::unique_ptr<LinkDevice>> device = platform_.open_link(*form, notices);
    if (device) return std::move(*device);
    errors_.print("cannot open link device " + escaped(device.why()) + "\n");
  } else {
    errors_.print("not taking " + escaped(name) + " as the link: " + escaped(refusal) + "\n");
  }
  if (!serial) return nullptr;
  if (!named_) {
    errors_.print(std::string("HEDRA_AUX names the link; ") + platform_.facts().default_link +
                  " is only its default\n");
  }
  platform_.errors().print(port_list_text(platform_.serial_ports()));
  return nullptr;
}

// Names the device (and the adapter the system knows it for) and the
// settings it was found with, or what it waits for, on standard error; the
// same words begin the trace. An adapter's latency timer is read once the
// device is open, after the driver was asked for its low-latency mode.
std::string ServerStart::say_link(const std::string& name, LinkSession& link) {
  const SerialPort port = platform_.link_port(name);
  const std::string adapter = adapter_words(port);
  const std::string line =
      "link " + escaped(name) + (adapter.empty() ? "" : " (" + adapter + ")") + ": " + escaped(link.start_words());
  errors_.print(line + "\n");
  const std::string warning = latency_warning(port);
  if (!warning.empty()) errors_.print("warning: " + warning + "\n");
  return line;
}

// Warns, but goes on: a session that only lends files needs no write-back.
void ServerStart::warn_if_write_back_cannot_work() {
  if (Result<void> ready = prepare_write_back(platform_.file_system()); !ready)
    errors_.print("warning: " + ready.why() + ": files saved by the handheld cannot be written back\n");
}

// HEDRA_TRACE names the trace of the cable; one that cannot be had is
// warned of, and the server goes on without it.
void ServerStart::open_trace() {
  const char* name = platform_.process().setting("HEDRA_TRACE");
  if (!name || !*name) return;
  Result<std::unique_ptr<TraceSink>> sink = ::open_trace(platform_.file_system(), platform_.errors(), name);
  if (!sink) errors_.print("warning: cannot open trace file " + sink.why() + "; no trace is written\n");
  trace().open(sink ? std::move(*sink) : std::unique_ptr<TraceSink>());
}

// An argument that begins with '-' and names nothing that exists, nor
// matches a file (what the import would warn of), is taken for an option
// the server does not have: the usage, and status 2, before the link is
// opened. A file really named "-b" is loaded. Returns -1 when none is.
int ServerStart::refuse_options(const std::vector<std::string>& arguments) {
  DirSearch& search = platform_.dir_search();
  for (const std::string& argument : arguments) {
    std::string name;
    if (argument.empty() || argument[0] != '-' || search.find_first(argument, name) || !search.named_nothing())
      continue;
    platform_.errors().print(usage_lines(platform_.facts().help) +
                             "hedra-server takes no options: HEDRA_AUX names the link, " +
                             platform_.facts().speed_command + " sets its speed\n");
    return 2;
  }
  return -1;
}

int ServerStart::run(int argc, char** argv) {
  prepare_ends(platform_, Program::server);
  use_codesets(platform_.process().codesets());
  platform_.process().prepare();
  Result<std::vector<std::string>> arguments = platform_.process().arguments(argc, argv);
  if (!arguments) {
    platform_.errors().print(arguments.why() + "\n");
    return 1;
  }
  if (int status = info_option(*arguments, platform_); status >= 0) return status;
  if (int status = refuse_options(*arguments); status >= 0) return status;
  take_breaks();
  const Result<std::string> named = link_name();
  if (!named) {
    errors_.print(named.why() + "\n");
    platform_.errors().print(port_list_text(platform_.serial_ports()));
    return 1;
  }
  const std::string& name = *named;
  ends_use_console(&platform_.console());
  platform_.keyboard();
  ServiceErrors notices(platform_.console(), errors_);
  std::unique_ptr<LinkDevice> device = open_link(name, notices);
  if (!device) return 1;
  LinkSession link(name, std::move(device), platform_.keyboard(), platform_.console(), platform_.poller(),
                   platform_.console_waits());
  const std::string link_line = say_link(name, link);
  platform_.keyboard().start();
  std::unique_ptr<KeptDisk> kept = keep_disk(platform_.file_system(), name, platform_.errors());  // sets a leftover aside first
  remove_stale_temp_files(platform_.file_system());
  warn_if_write_back_cannot_work();  // it holds what write-back will need
  open_trace();
  trace().note(link_line);
  return serve(*arguments, link, *kept);
}

// The session once the link is open: banner, import, service, write-back.
int ServerStart::serve(const std::vector<std::string>& arguments, LinkPort& link, KeptDisk& kept) {
  StatusConsole& console = platform_.console();
  console.print(BANNER);
  ends_set_no_memory_text(NO_MEMORY);
  init_disk_image(memory_);
  if (!import_arguments(arguments, platform_.dir_search(), console, platform_.errors()))
    return out_of_memory(console);

  kept.start();
  no_memory_text = NO_MEMORY + kept.leave_text();
  ends_set_no_memory_text(no_memory_text);
  if (service_loop(link, platform_.keyboard(), console, kept) == LoopEnd::out_of_memory)
    return out_of_memory(console, &kept);
  return write_back(console, kept);
}

int ServerStart::write_back(StatusConsole& console, KeptDisk& kept) {
  std::unique_ptr<HostFiles> files = host_files(platform_.file_system());
  kept.flush();
  kept.finish(write_back_files(console, *files, HALT_HEADING, errors_, kept).all_done, console);
  console.flush();
  trace().flush();
  return 0;
}

}  // namespace

int run_server(Platform& platform, int argc, char** argv, BlockMemory& memory) {
  ServerStart start(platform, memory);
  return start.run(argc, argv);
}
