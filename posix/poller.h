// The host's Poller on POSIX: one poll on the descriptors of the waitables.
#pragma once

#include "host/poller.h"

/// `fd` watched for input (`kind` readable) or room to write (writable);
/// unwatched when `fd` is negative.
Waitable fd_waitable(int fd, Waitable::Kind kind);

class PosixPoller final : public Poller {
 public:
  /// One poll; a hang-up, an error or a closed descriptor is found as
  /// hung_up. The failure "interrupted" when a signal came.
  Result<size_t> wait(std::span<const Waitable> watched, std::span<Woken> found, int timeout_ms) override;
  /// CLOCK_MONOTONIC in milliseconds.
  int64_t now_ms() override;
};

/// CLOCK_MONOTONIC in microseconds: the clock of every wait and deadline.
int64_t monotonic_us();

