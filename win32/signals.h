// The console's control events as the operator uses them on Windows:
//   Ctrl-C, Ctrl-Break        the break: what was changed is given back,
//                             `on_break` runs, the process ends with status 1
//   closing the window,       a halt, acted on once the link is idle (write-
//   logging off, shutting     back); the handler holds the process open until
//   down                      the server has finished, as long as Windows lets it
// Windows runs these handlers on a thread of their own, so what they touch
// must be safe across threads, not merely async-signal-safe.
#pragma once

#include <windows.h>

#include "host/poller.h"

/// Installs the handler of the break and of halts (above). `on_break` runs on
/// the handler's thread.
void install_control_handler(void (*on_break)());

/// Registers something to give back before a break ends the process (the
/// link's line settings, the console's input mode). At most a few.
void at_break(void (*restore)());

/// Gives back what at_break registered (for an end after a failed allocation).
void give_back_settings();

/// True once a close, logoff or shutdown event has arrived.
bool halt_event_arrived();

/// An event that is set when one arrives, for a wait.
Waitable halt_event_waitable();

/// Lets a waiting close, logoff or shutdown handler return: the server has
/// written back and ends now.
void halt_finished();
