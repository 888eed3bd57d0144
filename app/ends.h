// The two ends that cannot wait for the program's own way out, written once
// for both hosts and both programs:
// - the break (Ctrl-C): what the process changed is given back, a pending
//   temporary file of write-back removed, what the console, standard error
//   and the trace hold written (each waited for no longer than at a normal
//   end), for the server the kept disk's
//   notice written (or its unused file removed); nothing is written back;
//   status 1.
// - a failed allocation anywhere: the same give-back, the unused kept disk
//   removed, then "Can't get enough memory" and where the disk is kept on
//   the console once the banner is out (after what it holds), else one line
//   on standard error; standard error's and the trace's held lines written
//   too; status 1. It is done in the allocator's handler, because throwing needs
//   memory too.
#pragma once

#include <string_view>

#include "host/platform.h"

// Which program ends: what a break leaves behind differs.
enum class Program { server, recover };

/// Installs the end for lack of memory for `program` on `platform`. First
/// thing in a program.
void prepare_ends(Platform& platform, Program program);

/// Installs the break on the platform's process (and its handling of halts).
void take_breaks();

/// The console the ends may write to, once it is made (null: standard
/// error only).
void ends_use_console(StatusConsole* console);

/// What the console is told when memory runs out (empty: standard error's
/// line instead). The text must outlive the process's end.
void ends_set_no_memory_text(std::string_view text);

/// The end for lack of memory, as the allocator's handler runs it.
[[noreturn]] void end_for_no_memory();
