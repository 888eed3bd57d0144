// Terminal settings that the server changes and must give back on every way
// out, a break included.
#pragma once

#include <termios.h>

/// Remembers `original` as the settings to give back to `fd`; `exclusive`:
/// the server also set TIOCEXCL on it, which is cleared again.
void remember_terminal(int fd, const termios& original, bool exclusive = false);

/// Gives `fd` its remembered settings back and forgets them, also when the
/// device no longer takes them (a hung-up line).
void restore_terminal(int fd);

/// Forgets `fd`'s remembered settings without giving them back.
void forget_terminal(int fd);

/// Gives every remembered terminal its settings back. Async-signal-safe.
void restore_all_terminals();
