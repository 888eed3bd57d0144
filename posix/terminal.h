// Every terminal setting the server changes, of the link and of the
// keyboard, is made here and given back from here: each terminal's own
// settings are remembered when it is first taken and restored when it is
// let go, at the end, and from the break handler. Nothing else in posix/
// reads or sets a terminal's attributes.
#pragma once

#include <string>

#include "host/line_format.h"
#include "host/link_device.h"

class SerialDriver;

/// Puts the link device `fd` into raw 8-bit mode with CLOCAL and CREAD
/// (speed, character size, parity, stop bits and flow control as they are),
/// sets TIOCEXCL and its driver's low-latency mode (posix/serial_driver.h),
/// remembering its own settings to give back. `first`:
/// this device defines the link and its line settings are kept; otherwise (a
/// device reopened after a loss) it takes the first one's. False with the
/// reason in `why` when its settings cannot be read; nothing is changed then.
bool take_link_terminal(int fd, bool first, std::string& why);

/// Puts the pseudo-terminal whose master is `fd`, the server's own, into raw
/// 8-bit mode without parity for the emulator at its other end; nothing is
/// remembered, since nobody else had it. False with the reason in `why`.
bool make_own_pty_raw(int fd, std::string& why);

/// The line settings of the terminal `fd` as they are now (baud 0 when its
/// speed is not one this host names).
LineSettings line_settings_of(int fd);

/// Turns off ICANON, ECHO, IXON and IXOFF on the keyboard `fd`, remembering
/// its settings the first time. False when its settings cannot be read.
bool quiet_keyboard_terminal(int fd);

/// Throws away what the link `fd` holds unsent.
void discard_terminal_output(int fd);

/// True when the server is outside the foreground process group of its
/// controlling terminal `fd`: the shell then owns its settings.
bool terminal_in_background(int fd);

/// True when a write to the controlling terminal `fd` would be refused now
/// (SIGTTOU): the server is in the background and the terminal has TOSTOP
/// set (`stty tostop`).
bool terminal_holds_background_output(int fd);

/// Gives `fd` its remembered settings back and forgets them, also when the
/// device no longer takes them (a hung-up line). Nothing when not taken.
void restore_terminal(int fd);

/// Forgets `fd`'s remembered settings without giving them back (a terminal
/// the server left to the shell in the background).
void forget_terminal(int fd);

/// Gives every remembered terminal its settings back. Async-signal-safe.
void give_back_terminals();

/// The serial driver the link's low-latency mode goes through: the kernel's,
/// or a test's fake. Returns the one used before.
SerialDriver& use_serial_driver(SerialDriver& driver);
