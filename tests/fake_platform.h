// A whole host in memory for the programs' start-up (app/): each object of
// the Platform is a recording fake, and `events` holds what the start-up
// asked of the host, in order, so that a test can check the order of
// opening and what was said between. The process's end at once throws
// Ended instead of ending the test.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_dir_search.h"
#include "fake_file_system.h"
#include "fake_link_device.h"
#include "fakes.h"
#include "host/platform.h"

struct Ended {
  int status;
};

// The shared log: "print: TEXT" for console and standard-error text
// ("error: TEXT"), and each host call by name.
struct PlatformLog {
  std::vector<std::string> events;
  /// Called with each event as it is logged (a test's way into a step).
  std::function<void(const std::string&)> on_event;
  void add(std::string event) {
    events.push_back(event);
    if (on_event) on_event(event);
  }
};

class FakeProcess : public HostProcess {
 public:
  explicit FakeProcess(PlatformLog& log) : log_(log) {}
  void prepare() override { log_.add("prepare"); }
  Result<std::vector<std::string>> arguments(int, char**) override {
    if (!argument_failure.empty()) return fail(argument_failure);
    return args;
  }
  const char* setting(const char* name) override {
    auto it = settings.find(name);
    return it == settings.end() ? nullptr : it->second.c_str();
  }
  void on_break(void (*handler)()) override {
    log_.add("on_break");
    break_handler = handler;
  }
  void give_back() override { log_.add("give_back"); }
  HostCodesets codesets() override { return {"ANSI_X3.4-1968", "ANSI_X3.4-1968"}; }
  [[noreturn]] void end_now(int status) override {
    log_.add("end " + std::to_string(status));
    throw Ended{status};
  }

  std::vector<std::string> args;
  std::string argument_failure;
  std::map<std::string, std::string> settings;
  void (*break_handler)() = nullptr;

 private:
  PlatformLog& log_;
};

class LoggedConsole : public FakeConsole {
 public:
  LoggedConsole(PlatformLog& log, const char* kind) : log_(log), kind_(kind) {}
  void print(std::string_view text) override {
    FakeConsole::print(text);
    log_.add(std::string(kind_) + ": " + std::string(text));
  }
  void print_final(std::string_view text) override {
    FakeConsole::print_final(text);
    log_.add(std::string(kind_) + " final: " + std::string(text));
  }

 private:
  PlatformLog& log_;
  const char* kind_;
};

class LoggedKeyboard : public FakeHaltKeyboard {
 public:
  LoggedKeyboard(PlatformLog& log, FakeLine& line) : FakeHaltKeyboard(line), log_(log) {}
  void start() override { log_.add("keyboard start"); }

 private:
  PlatformLog& log_;
};

// The file system, its calls that open a file also in the log.
class LoggedFileSystem : public FakeFileSystem {
 public:
  explicit LoggedFileSystem(PlatformLog& log) : log_(log) {}
  Result<std::unique_ptr<OpenedFile>> create_new(const std::string& path) override {
    log_.add("create_new " + path);
    return FakeFileSystem::create_new(path);
  }
  Result<std::unique_ptr<OpenedFile>> create_temp(const std::string& path) override {
    log_.add("create_temp");
    if (!temp_refusal.empty()) return fail(temp_refusal);
    return FakeFileSystem::create_temp(path);
  }
  Result<std::unique_ptr<OpenedFile>> open_log(const std::string& path) override {
    log_.add("open_log " + path);
    return fail("Permission denied");
  }
  Result<std::vector<std::string>> list(const std::string& directory) override {
    log_.add("list " + directory);
    return FakeFileSystem::list(directory);
  }

  std::string temp_refusal;  // write-back's files cannot be made, for this reason

 private:
  PlatformLog& log_;
};

class FakePlatform : public Platform {
 public:
  FakePlatform()
      : process_(log), console_(log, "console"), errors_(log, "error"), keyboard_(log, line), poller_(line) {}

  const HostFacts& facts() const override { return facts_; }
  HostProcess& process() override { return process_; }
  StatusConsole& console() override {
    if (!console_made) log.add("console");
    console_made = true;
    return console_;
  }
  Console& errors() override { return errors_; }
  WaitableKeyboard& keyboard() override { return keyboard_; }
  ConsoleWaits& console_waits() override { return ConsoleWaits::none(); }
  Poller& poller() override { return poller_; }
  Result<std::unique_ptr<LinkDevice>> open_link(const LinkForm& form, Console& notices) override {
    log.add("open_link " + form.name);
    opened_form = form;
    link_notices = &notices;
    if (!link_failure.empty()) return fail(form.name + ": " + link_failure);
    return std::unique_ptr<LinkDevice>(std::make_unique<FakeLinkDevice>(line));
  }
  SerialPort link_port(const std::string& name) override {
    log.add("link_port " + name);
    return port_at_link;
  }
  DirSearch& dir_search() override { return search; }
  Result<std::vector<SerialPort>> serial_ports() override {
    log.add("serial_ports");
    return ports;
  }
  FileSystem& file_system() override { return files; }

  FakeProcess& fake_process() { return process_; }
  HostFacts& fake_facts() { return facts_; }
  const std::string& console_text() const { return console_.out; }
  const std::string& error_text() const { return errors_.out; }

  PlatformLog log;
  bool console_made = false;
  FakeLine line;                    // the handheld's end of the link
  std::string link_failure;         // the link cannot be opened, for this reason
  LinkForm opened_form;             // what open_link was asked for
  Console* link_notices = nullptr;  // and where its device's notices go
  FakeDirSearch search;
  LoggedFileSystem files{log};
  Result<std::vector<SerialPort>> ports = std::vector<SerialPort>{};  // what the host lists
  SerialPort port_at_link;          // what the host's list tells of the link's port

 private:
  HostFacts facts_ = {{"--help | --version", "", "", "", "", nullptr}, "/dev/ttyS0", "stty", "The manual.\n",
                       "/dev/ttyUSB0", {true, false}};
  FakeProcess process_;
  LoggedConsole console_;
  LoggedConsole errors_;
  LoggedKeyboard keyboard_;
  FakeLinePoller poller_;
};
