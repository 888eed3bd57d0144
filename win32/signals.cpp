#include "win32/signals.h"

#include <atomic>

#include "win32/poller.h"

namespace {

void (*break_cleanup)() = nullptr;
constexpr int MAX_RESTORERS = 4;
void (*restorers[MAX_RESTORERS])() = {};
std::atomic<int> restorer_count{0};
std::atomic<bool> halt_flag{false};
HANDLE halt_event = nullptr;
HANDLE finished_event = nullptr;

BOOL WINAPI on_control(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
      // The break's sequence is the program's own (it ends the process);
      // without one, what was changed is still given back.
      if (break_cleanup) break_cleanup();
      give_back_settings();
      // At once: nothing buffered is written, no destructor runs.
      TerminateProcess(GetCurrentProcess(), 1);
      return TRUE;
    }
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      halt_flag = true;
      SetEvent(halt_event);
      // Returning would end the process now; the server ends it itself once
      // its files are back (Windows ends it anyway after its own time limit).
      WaitForSingleObject(finished_event, INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void install_control_handler(void (*on_break)()) {
  break_cleanup = on_break;
  if (!halt_event) halt_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!finished_event) finished_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_control, TRUE);
}

void at_break(void (*restore)()) {
  int n = restorer_count.load();
  if (n >= MAX_RESTORERS) return;
  restorers[n] = restore;
  restorer_count = n + 1;
}

void give_back_settings() {
  for (int i = 0; i < restorer_count.load(); ++i) restorers[i]();
}

bool halt_event_arrived() { return halt_flag.load(); }

Waitable halt_event_waitable() { return handle_waitable(halt_event); }

void halt_finished() {
  if (finished_event) SetEvent(finished_event);
}
