// Start-up import: every host file that the command line names becomes a
// read-only file of the virtual disk, one root-directory entry and one run of
// consecutive clusters each, in command-line order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/dir_entry.h"
#include "host/console.h"
#include "host/dir_search.h"

/// The pattern being enumerated; after each match, the pattern's directory
/// part as typed followed by the name found.
extern std::string current_path;

/// Starts the search for current_path as a pattern. True when a file was
/// found, current_path then naming it; false leaves current_path as it was.
bool find_first_path(DirSearch& search);

/// The next file of the search, as find_first_path.
bool find_next_path(DirSearch& search);

/// Loads `file`, named by current_path, into the next directory entry and
/// clusters, and prints its console line. A file that does not fit, or that
/// fails to read, changes nothing. False only when no block could be had
/// (the line is then left open for the memory message).
bool import_file(HostFile& file, Console& console);

/// Imports every file that each of `arguments` (patterns or plain paths)
/// names. Host paths are shown on `console` with bytes that would act on a
/// terminal escaped. A file that gets the 8.3 name of one imported before
/// it (the handheld can reach only the first) gives one line on `warnings`
/// naming both host paths; so does an argument that names nothing and
/// matches nothing, with `option_note` added when it starts with '-' (the
/// user took it for an option). False only when no block could be had; the
/// caller then reports the lack of memory and ends.
bool import_arguments(const std::vector<std::string>& arguments, DirSearch& search, Console& console,
                      Console& warnings, const std::string& option_note = "");
