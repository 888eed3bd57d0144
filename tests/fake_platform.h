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
#include "fake_host_files.h"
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

class FakeKeptDisk : public KeptDisk {
 public:
  explicit FakeKeptDisk(PlatformLog& log) : log_(log) {}
  void store_sector(uint16_t sector) override { log_.add("store " + std::to_string(sector)); }
  bool flush_pending() const override { return false; }
  void flush() override { log_.add("kept flush"); }
  void record(int k, KeptBack) override { log_.add("kept record " + std::to_string(k)); }
  void start() override {
    started_ = true;
    log_.add("kept start");
  }
  void finish(bool all_done, Console& console) override {
    log_.add(std::string("kept finish ") + (all_done ? "all done" : "not all"));
    if (!all_done) leave(console);
  }
  void leave(Console& console) override { console.print(leave_text()); }
  std::string leave_text() const override { return started_ ? "The disk is kept in /kept/disk.\n" : ""; }

 private:
  PlatformLog& log_;
  bool started_ = false;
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
  DirSearch& dir_search() override { return search; }
  std::unique_ptr<KeptDisk> keep_disk(const std::string& link_name) override {
    log.add("keep_disk " + link_name);
    return std::make_unique<FakeKeptDisk>(log);
  }
  std::string prepare_write_back() override {
    log.add("prepare_write_back");
    return write_back_refusal;
  }
  std::unique_ptr<TraceSink> open_trace(const std::string& name, std::string& error) override {
    log.add("open_trace " + name);
    error = name + ": Permission denied";
    return nullptr;
  }
  std::unique_ptr<HostFiles> host_files() override {
    log.add("host_files");
    return std::make_unique<FakeHostFiles>();
  }
  std::vector<FoundKeptDisk> find_kept_disks() override { return {}; }
  void remove_stale_temp_files() override { log.add("remove_stale_temp_files"); }
  std::unique_ptr<HeldKeptDisk> hold_kept_disk(const std::string&) override { return nullptr; }
  std::string shell_word(const std::string& word) override { return word; }

  FakeProcess& fake_process() { return process_; }
  const std::string& console_text() const { return console_.out; }
  const std::string& error_text() const { return errors_.out; }

  PlatformLog log;
  bool console_made = false;
  FakeLine line;                    // the handheld's end of the link
  std::string link_failure;         // the link cannot be opened, for this reason
  LinkForm opened_form;             // what open_link was asked for
  Console* link_notices = nullptr;  // and where its device's notices go
  std::string write_back_refusal;
  FakeDirSearch search;

 private:
  HostFacts facts_ = {{"--help | --version", "", "", "", "", nullptr}, "/dev/ttyS0", "stty"};
  FakeProcess process_;
  LoggedConsole console_;
  LoggedConsole errors_;
  LoggedKeyboard keyboard_;
  FakeLinePoller poller_;
};
