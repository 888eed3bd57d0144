// Write-back at halt: the handheld's new files come home.
#pragma once

#include "hostfs/host_files.h"
#include "link/console.h"

/// Writes every root-directory file whose attribute is exactly 0x20 into the
/// current directory through `files`, one console line each, between the halt
/// message and "done.\n". Reads the disk image only and never fails as a
/// whole; the caller then ends the process with status 0.
void write_back(Console& console, HostFiles& files);
