// hedra-recover's work: writes the files of a kept disk, left by a server that did
// not finish, back into the current directory, by the rules and code of the
// server's own write-back.
//
//   hedra-recover [DISK-FILE]          write back, then remove the disk if every file came back
//   hedra-recover --list [DISK-FILE]   show what the disk holds; write nothing
//   hedra-recover --image FILE [DISK-FILE]
//                                      the whole disk into FILE as an image that mtools
//                                      reads, then write back as above
//
// With no DISK-FILE every kept disk of the current directory is taken in
// turn: those in it, and those that servers which could not keep them here
// left in the user's state directory. Kept disks of other directories are
// named, with the directory each came from, and left alone; so is a disk
// that is not the user's own.
// The disk records each file as it comes back, so each is written once: a
// later run writes only those that have not, and a damaged chain, once
// written, counts as back. What write-back leaves out (a directory, a
// hidden or system file) is named by each run and keeps the disk until
// --image has taken it, which the disk records as well. The disk is
// removed once every file is back and nothing left out is untaken.
// Exit status: 0 every file came back (or --list); 1 nothing was written (no
// such disk, not a kept disk, not the user's own, in use, no memory); 2
// written back, but a file was skipped (the disk stays) or its chain was
// damaged.

#pragma once

#include "host/platform.h"

/// Runs hedra-recover on `platform` with main's arguments. Returns the exit
/// status.
int run_recover(Platform& platform, int argc, char** argv);
