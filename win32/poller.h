// The host's Poller on Windows: one WaitForMultipleObjects on the handles of
// the waitables.
#pragma once

#include <windows.h>

#include "host/poller.h"

/// `handle` to wait on until it is signalled; unwatched when null.
Waitable handle_waitable(HANDLE handle);

class Win32Poller final : public Poller {
 public:
  /// One WaitForMultipleObjects; the first signalled handle is found ready.
  /// With no handle to watch, a sleep of `timeout_ms`.
  Result<size_t> wait(std::span<const Waitable> watched, std::span<Woken> found, int timeout_ms) override;
  /// GetTickCount64.
  int64_t now_ms() override;
};

