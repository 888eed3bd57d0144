// What the kept disk's files hold, for the server's start-up and for
// hedra-recover: the same choice of entries as write-back, read from a kept
// disk (disk/kept_disk_file.h) instead of a live session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/console.h"

enum class Loaded {
  ok,               // the process-wide disk image now holds the kept disk
  not_a_kept_disk,  // not one, truncated, or of another version; nothing loaded
  out_of_memory,    // a block could not be had
};

/// Checks `bytes` and loads them into the process-wide disk image; `problem`
/// says why not when they are no kept disk of this version.
Loaded load_kept_disk(const std::vector<uint8_t>& bytes, std::string& problem);

/// How many root-directory entries of the checked kept disk `bytes` write-back
/// would take. Reads the bytes only.
int files_to_write_back(const std::vector<uint8_t>& bytes);

/// One line per root-directory entry in use of the process-wide disk image
/// (long-name parts left out): whether write-back takes it, its size and its
/// name as write-back would make it, shown safely for a terminal.
void list_disk(Console& console);
