// A copy of the disk kept outside the process while the server runs, so that
// the handheld's files survive a killed server. The service loop hands it
// every sector it stores; the POSIX implementation is a file in the current
// directory (hostfs/posix_kept_disk.h).
#pragma once

#include <cstdint>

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
