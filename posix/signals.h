// Signals as the operator uses them:
//   SIGINT, SIGQUIT  the break: terminals restored, `on_break` run, status 1
//   SIGTERM, SIGHUP  a halt, acted on once the link is idle (write-back)
//   SIGCONT          noted, so that a server moved to the foreground (fg)
//                    or to the background (bg) treats the keyboard anew
//   SIGPIPE, SIGXFSZ ignored: they show up as failed writes instead
//   SIGTTIN          ignored: a key read in the background fails with EIO
//                    instead of stopping the server
//   SIGTTOU          caught and not restarted: a write to the terminal that
//                    `stty tostop` refuses in the background fails with EINTR
//                    instead of stopping the server, and the console holds
//                    its output until the server is in the foreground again
#pragma once

#include "host/poller.h"

/// Installs the handlers of the break and of halts (above). `on_break` must
/// be async-signal-safe.
void install_signal_handlers(void (*on_break)());

/// True once SIGTERM or SIGHUP has arrived.
bool halt_signal_arrived();

/// A pipe that turns readable when a halt signal or SIGCONT arrives, for a
/// wait; made on the first call, unwatched when none could be made.
Waitable halt_signal_waitable();

/// True once after SIGCONT arrived; empties the pipe of halt_signal_waitable
/// (a halt is kept by halt_signal_arrived).
bool continue_signal_taken();
