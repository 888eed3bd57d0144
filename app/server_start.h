// The Hedra server from its first step to its status: opens the link,
// prints the banner, formats the disk, loads the files named on the command
// line, serves the handheld until it halts, and writes its new files back.
// Meanwhile a copy of the disk is kept (host/kept_disk.h).
//
// The order of opening: the link first, then the kept disk, then
// write-back's reserve, then the trace, so that a tight limit of open files
// leaves out the least needed.
//
// Exit status: 0 after a finished write-back (also when a file was skipped);
// 1 for every early end (arguments that cannot be split, link device
// unusable, no memory for a disk block, a break); 2 for an argument taken
// for an option (one that begins with '-' and names nothing), said with
// the usage before the link is opened. When the link device cannot be
// opened, the serial ports present are named after the reason.
#pragma once

#include "disk/disk_image.h"
#include "host/platform.h"

/// Runs the server on `platform` with main's arguments; the disk's blocks
/// come from `memory`. Returns the exit status.
int run_server(Platform& platform, int argc, char** argv, BlockMemory& memory = host_block_memory());
