// A copy of the disk kept outside the process while the server runs, so that
// the handheld's files survive a killed server. The service loop hands it
// every sector it stores; it is a file in the current directory or, where
// that directory cannot hold it, in the user's state directory, kept by the
// same rules on every host (files/kept_disk_session.h) over the host's file
// system (host/file_system.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/kept_disk_file.h"
#include "host/console.h"
#include "host/result.h"

// How long the link must stay idle after writes before they are flushed.
constexpr int IDLE_FLUSH_MS = 500;

class DiskKeeper {
 public:
  virtual ~DiskKeeper() = default;
  /// Copies sector `sector` (0..1023) as the disk image now holds it, with
  /// whether it holds data. Once it returns, the copy survives the death of
  /// the process (not yet a power cut).
  virtual void store_sector(uint16_t sector) = 0;
  /// True while stored sectors wait for a flush.
  virtual bool flush_pending() const = 0;
  /// Makes every stored sector survive a power cut.
  virtual void flush() = 0;

  /// A keeper that keeps nothing.
  static DiskKeeper& none();
};

// The kept disk of a server session, as the start-up drives it. As the
// BackRecord of write-back it records each file that comes back (nothing
// has, when the session begins).
class KeptDisk : public DiskKeeper, public BackRecord {
 public:
  /// Writes the whole disk image, as imported, into the kept disk: the
  /// session begins. Destroyed before this, the kept disk removes itself
  /// again (nothing of the handheld's was in it).
  virtual void start() = 0;
  /// The end after write-back: removes the kept disk when every file came
  /// back or is final (`all_done`), otherwise tells `console` where the disk
  /// is kept and how to recover.
  virtual void finish(bool all_done, Console& console) = 0;

  bool done(int) const override { return false; }
  /// Any other end that the server sees: the kept disk stays; `console` is told.
  virtual void leave(Console& console) = 0;
  /// What leave() tells the console, made ready once the session began
  /// (empty while nothing is kept): for an end that may allocate nothing.
  virtual std::string leave_text() const = 0;
};

// An existing kept disk, opened and locked so that no server or other
// recovery uses it meanwhile (for hedra-recover); closed by the destructor.
class HeldKeptDisk {
 public:
  /// foreign: another user's, or writable by others; never trusted.
  enum class Status { held, absent, in_use, not_a_file, foreign, failed };
  virtual ~HeldKeptDisk() = default;
  virtual Status status() const = 0;
  /// Done when held; otherwise the failure that left it unheld, in the
  /// host's words or the disk's own ("in use by a running hedra-server").
  virtual Result<void> held() const = 0;
  /// The whole file, or why it cannot be read.
  virtual Result<std::vector<uint8_t>> read_all() = 0;
  /// Removes the file, if its path still names the file held.
  virtual bool remove() = 0;
  /// Writes `size` bytes at `offset` of the file and makes them survive a
  /// power cut, or fails with why they could not be.
  /// Needs the file opened for writing (see writable()).
  virtual Result<void> write_at(size_t offset, const uint8_t* data, size_t size) = 0;
  /// Whether the file could be opened for writing too: done, or why not.
  virtual Result<void> writable() const = 0;
};

// A kept disk that hedra-recover may be asked to recover, as its search found it.
struct FoundKeptDisk {
  std::string path;     // to open it by: a name in the current directory, else a full path
  std::string origin;   // the directory its server ran in; empty for the current directory
  std::string refused;  // why it is not trusted (another user's), or empty
};
