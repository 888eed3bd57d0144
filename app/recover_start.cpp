/*
 * Turns a command line into the recovery of one kept disk or several. read_arguments fills a
 * Request, which run_recover passes to recover directly for a named disk, or to recover_all, which
 * finds the disks and calls recover for each. recover holds the disk, reads all of it into one
 * byte vector and loads it, then lists it, or takes an image if asked and writes the files back;
 * the same vector and held disk serve both recording steps. Exit statuses travel back as plain
 * return values, and errors has to be set before the first failure can be printed.
 */
#include "app/recover_start.h"

#include <stdio.h>

#include <cstring>
#include <string>
#include <vector>

#include "disk/disk_image.h"
#include "files/kept_disk_contents.h"
#include "files/kept_disk_session.h"
#include "files/temp_files.h"
#include "files/write_back.h"
#include "hedra_version.h"
#include "app/ends.h"

namespace {

constexpr const char* USAGE =
    "usage: hedra-recover [--list | --image IMAGE-FILE] [DISK-FILE]\n       hedra-recover --help | --version\n";
// What --help adds to the usage: what the program writes, and how.
constexpr const char* HELP =
    "\n"
    "Writes the files of a disk kept by a hedra-server that did not finish (one\n"
    "that was killed or broken off, or could not write a file back) into the\n"
    "current directory, as the server's own write-back does: each file that the\n"
    "handheld saved comes back under its name on the disk, written to a\n"
    "temporary file and renamed over that name, never over a read-only file or\n"
    "a directory nor through a link; each skipped file's reason goes to\n"
    "standard error. The disk records each file as it comes back, so a later\n"
    "run writes only the files that did not (never one edited since), and it is\n"
    "removed once every file is back and nothing is left out (a directory or a\n"
    "hidden file the handheld made, which --image takes).\n"
    "Without DISK-FILE, every kept disk of the current directory that no\n"
    "running server holds is taken in turn (.hedra-*.disk here, and those that\n"
    "servers running here left in the user's state directory).\n"
    "\n"
    "  --list   show what the disk holds, one line per file; write nothing\n"
    "  --image IMAGE-FILE  also write the whole disk into the new file IMAGE-FILE,\n"
    "           an image that mtools reads (mdir -i IMAGE-FILE ::), for what\n"
    "           write-back leaves out\n"
    "\n"
    "Exit status: 0 every file came back (or --list); 1 nothing was written;\n"
    "2 a file was skipped or left out (the disk stays) or its chain was damaged.\n";

// What the command line asks for.
struct Request {
  bool list_only = false;
  std::string image;  // --image: the file the whole disk goes to
  std::vector<std::string> paths;
  int status = -1;  // >= 0: the run ends with it (help, version, usage)
};

// Standard error, once the run begins.
Console* errors = nullptr;

int fail(const std::string& text) {
  errors->print("hedra-recover: " + text + "\n");
  return 1;
}

// A kept disk whose making was cut short: its header, then nothing of the
// handheld's (a server killed before the disk image went in).
bool made_short(const std::vector<uint8_t>& bytes) {
  // The size is tested first, so memcmp does not read past the end of an empty or cut file.
  return bytes.size() >= static_cast<size_t>(KEPT_MAGIC_SIZE) &&
         std::memcmp(bytes.data(), KEPT_MAGIC, KEPT_MAGIC_SIZE) == 0 && kept_file_blank(bytes.data(), bytes.size());
}

// A disk with nothing left to write back.
int remove_finished(HeldKeptDisk& disk, Console& console, const std::string& shown) {
  console.print(disk.remove() ? "Nothing is left to write back; " + shown + " is removed.\n"
                              : "Nothing is left to write back; " + shown + " could not be removed.\n");
  console.flush();
  return 0;
}

// What the disk keeps after a recovery: how to write the rest back, and how
// to take what write-back leaves out.
void say_what_stays(Platform& platform, const WriteBackResult& result, const std::string& path) {
  const std::string shown = escaped(path);
  const std::string word = escaped(shell_word(platform.file_system(), path));
  Console& console = platform.console();
  if (!result.all_done)
    console.print(shown + " stays; once the way is clear: hedra-recover " + word +
                  " (files that came back are not written again)\n");
  if (result.left_out == 0) return;
  console.print(std::string(result.all_done ? shown + " stays for what" : "What") +
                " was not written back; to take it, as an image that mtools reads (mdir -i " + SUGGESTED_IMAGE +
                " ::): hedra-recover --image " + SUGGESTED_IMAGE + " " + word + "\n");
}

// Writes the files back, then decides the disk's fate in order: a failed record keeps it, a
// finished disk is removed, and otherwise the user is told what stays. The image, when one was
// asked for, has been taken before this runs.
int write_back_held(Platform& platform, HeldKeptDisk& disk, std::vector<uint8_t>& bytes, const std::string& path) {
  const std::string shown = escaped(path);
  Console& console = platform.console();
  std::unique_ptr<HostFiles> files = host_files(platform.file_system());
  HeldBackRecord record(disk, bytes);
  ErrorConsole reasons(*errors, "hedra-recover: ");
  const WriteBackResult result =
      write_back_files(console, *files, "Recovering the files of " + shown + "\n", reasons, record);
  // A damaged file can be done without being whole: all_done is then true and all_whole false, so
  // the disk may be removed and the run still ends with 2.
  const int status = result.all_whole ? 0 : 2;
  const bool finished = result.all_done && result.left_out == 0;
  // Tested before finished, so a disk that could not be updated is kept even though its files came
  // back.
  if (!record.written()) {
    console.print("Cannot record in " + shown + " which files came back (" + escaped(record.written().why()) +
                  "); it stays, and a later recovery writes them again.\n");
  } else if (finished) {
    const char* how = result.all_whole ? "Every file came back" : "Every file is back, a damaged one as far as its chain went";
    console.print(std::string(how) + "; " + shown + (disk.remove() ? " is removed.\n" : " could not be removed.\n"));
  } else {
    say_what_stays(platform, result, path);
  }
  console.flush();
  // Entries left out make finished false, so a run whose files all came back whole, with one
  // directory untaken, gives 2 rather than the 0 in status.
  return record.written() && finished ? status : 2;
}

// Writes the whole disk into the new file `image`, as an image that mtools
// reads, and records what write-back leaves out as taken. 0, or the status
// of a run that wrote nothing.
int take_image(Platform& platform, HeldKeptDisk& disk, std::vector<uint8_t>& bytes, const std::string& image) {
  FileSystem& files = platform.file_system();
  // A file already at image makes this fail, so one of the user's is not overwritten and the run
  // ends before the disk is touched.
  Result<std::unique_ptr<OpenedFile>> made = files.create_new(image);
  if (!made) return fail(escaped(image) + ": " + made.why() + "; nothing written");
  const std::vector<uint8_t> contents = mtools_image();
  Result<void> written = (*made)->append(contents.data(), contents.size());
  if (written) written = (*made)->sync();
  // close runs whether or not the earlier steps worked, but its failure is taken only when they
  // did, so the first reason is the one reported.
  if (Result<void> closed = (*made)->close(); written && !closed) written = closed;
  if (!written) {
    (void)files.remove(image, made->get());
    return fail(escaped(image) + ": " + written.why() + "; nothing written");
  }
  // Recorded only once the image has been synced and closed without error. Marked earlier, a
  // failed image could let the disk be removed with its left-out entries held nowhere.
  HeldBackRecord record(disk, bytes);
  record_left_out_taken(record);
  Console& console = platform.console();
  console.print("The whole disk is in " + escaped(image) + ", an image that mtools reads: mdir -i " +
                escaped(shell_word(files, image)) + " ::\n");
  if (!record.written())
    console.print("Cannot record in the disk that it was taken (" + escaped(record.written().why()) +
                  "); a later recovery names what was not written back again.\n");
  return 0;
}

int recover(Platform& platform, const std::string& path, const Request& request) {
  const std::string shown = escaped(path);
  std::unique_ptr<HeldKeptDisk> disk = hold_kept_disk(platform.file_system(), path);
  if (Result<void> held = disk->held(); !held) return fail(shown + ": " + held.why());
  Result<std::vector<uint8_t>> read = disk->read_all();
  if (!read) return fail(shown + ": " + read.why());
  std::vector<uint8_t>& bytes = *read;
  std::string problem;
  Console& console = platform.console();
  switch (load_kept_disk(bytes, problem)) {
    case Loaded::not_a_kept_disk:
      // A cut-short disk holds nothing of the handheld's, so it is removed as finished, but not
      // under --list, which has to change nothing and reports the problem instead.
      if (!request.list_only && made_short(bytes)) return remove_finished(*disk, console, shown);
      return fail(shown + ": " + problem + "; nothing written");
    case Loaded::out_of_memory: return fail("Can't get enough memory");
    case Loaded::ok: break;
  }

  if (request.list_only) {
    const int count = files_to_write_back(bytes);
    console.print(shown + ": " + std::to_string(count) + (count == 1 ? " file" : " files") + " to write back\n");
    list_disk(console, bytes);
    console.flush();
    return 0;
  }
  // With --image this shortcut is passed over: a disk with nothing left to write back is still
  // copied whole before it is removed.
  if (request.image.empty() && files_to_write_back(bytes) == 0 && left_out_on_kept_disk(bytes) == 0)
    return remove_finished(*disk, console, shown);
  // Asked before the first file is written, because files written back without a record would
  // still count as waiting in the next run.
  if (Result<void> writable = disk->writable(); !writable)
    return fail(shown + ": cannot record which files come back (" + writable.why() + "); nothing written");
  if (!request.image.empty()) {
    if (int status = take_image(platform, *disk, bytes, request.image)) return status;
    // Counted again, since taking the image may have settled the last entries that held the disk.
    // For example, 0 files and 1 directory go on past the first test and, once the directory is
    // recorded as taken, end here.
    if (files_to_write_back(bytes) == 0 && left_out_on_kept_disk(bytes) == 0)
      return remove_finished(*disk, console, shown);
  }
  return write_back_held(platform, *disk, bytes, path);
}

// The status of several recoveries: 0 when each gave 0, 1 when each wrote
// nothing, else 2.
int combined(int so_far, int status, bool first) {
  // The first disk's status replaces so_far, whatever it was. After that 1 and 1 stay 1, while 0
  // and 1, or 1 and 2, give 2, and a 2 stays.
  return first || so_far == status ? status : 2;
}

// Every kept disk of the current directory in turn (see the top).
int recover_all(Platform& platform, const Request& request) {
  std::vector<std::string> here;
  std::string elsewhere;
  int refused = 0;
  for (const FoundKeptDisk& disk : find_kept_disks(platform.file_system())) {
    if (!disk.refused.empty()) {
      refused = fail(escaped(disk.path) + ": " + disk.refused);
    } else if (disk.origin.empty()) {
      here.push_back(disk.path);
    } else {
      elsewhere += "\n  " + escaped(shell_word(platform.file_system(), disk.path)) + "   (from " + escaped(disk.origin) + ")";
    }
  }
  const std::string others = "kept disks of other directories, for hedra-recover DISK-FILE in the directory "
                             "their files are to go to:" + elsewhere;
  if (here.empty()) {
    if (elsewhere.empty() && refused) return refused;
    if (elsewhere.empty()) return fail("no kept disk (.hedra-*.disk) in this directory that a running server does not hold");
    return fail("no kept disk of this directory; " + others);
  }
  // One image file cannot serve two disks: the second would find it already made. The check stands
  // before the loop so that nothing has been written yet.
  if (!request.image.empty() && here.size() > 1)
    return fail("several kept disks in this directory; name the one for the image: hedra-recover --image " +
                escaped(request.image) + " DISK-FILE");
  // A refused disk is one of which nothing was written.
  int status = refused;
  // A refused disk counts as the first result. With one refused and one recovered, status starts
  // at 1, combined(1, 0, false) gives 2, and the run tells that only part was done.
  for (size_t i = 0; i < here.size(); ++i)
    status = combined(status, recover(platform, here[i], request), i == 0 && refused == 0);
  if (!elsewhere.empty()) errors->print("hedra-recover: left alone: " + others + "\n");
  return status;
}

// A command line that is not one: `text` and the usage on standard error.
Request usage_error(const std::string& text) {
  errors->print(text + USAGE);
  Request request;
  request.status = 1;
  return request;
}

// The help as --help, -h and the host's other name of it ask for.
bool asks_for_help(const std::string& arg, const HostFacts& facts) {
  return arg == "--help" || arg == "-h" || (facts.help.help_alias && arg == facts.help.help_alias);
}

// Reads left to right and returns at the first help, version or bad option, so what follows it is
// not looked at. After -- every argument is a path, even one that begins with a dash.
Request read_arguments(const std::vector<std::string>& arguments, const HostFacts& facts) {
  Request request;
  bool options_done = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && arg == "--list") {
      request.list_only = true;
    } else if (!options_done && arg == "--image") {
      // The next argument is taken as the file whatever it looks like. An empty one is refused
      // because an empty image means that none was asked for.
      if (++i == arguments.size() || arguments[i].empty()) return usage_error("hedra-recover: --image needs a file\n");
      request.image = arguments[i];
    } else if (!options_done && asks_for_help(arg, facts)) {
      fputs((std::string(USAGE) + HELP + facts.recover_more).c_str(), stdout);
      request.status = 0;
      return request;
    } else if (!options_done && arg == "--version") {
      fputs("hedra-recover " HEDRA_VERSION "\n", stdout);
      request.status = 0;
      return request;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      return usage_error("hedra-recover: unknown option " + escaped(arg) + "\n");
    } else {
      request.paths.push_back(arg);
    }
  }
  if (request.list_only && !request.image.empty()) return usage_error("hedra-recover: --list writes no image\n");
  if (request.paths.size() > 1) return usage_error("");
  return request;
}

}  // namespace

// prepare_ends comes first so that a failed allocation in the steps after it already ends in
// order. errors is set before the arguments are read, because usage_error and fail print through
// it.
int run_recover(Platform& platform, int argc, char** argv) {
  prepare_ends(platform, Program::recover);
  use_codesets(platform.process().codesets());
  errors = &platform.errors();
  Result<std::vector<std::string>> arguments = platform.process().arguments(argc, argv);
  if (!arguments) {
    errors->print(arguments.why());
    return 1;
  }
  take_breaks();
  const Request request = read_arguments(*arguments, platform.facts());
  if (request.status >= 0) return request.status;
  if (!request.list_only) remove_stale_temp_files(platform.file_system());
  if (request.paths.empty()) return recover_all(platform, request);
  return recover(platform, request.paths[0], request);
}
