/*
 * Waits on a few handles at once, reporting at most one as woken per call, and tells the time in
 * milliseconds.
 */
#include "win32/poller.h"

#include "win32/error_text.h"

namespace {

// The most a wait watches: the link, the keyboard, the halt signal and the
// console.
constexpr size_t MOST_WATCHED = 8;

}  // namespace

Waitable handle_waitable(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {};
  return {Waitable::Kind::handle, reinterpret_cast<intptr_t>(handle)};
}

Result<size_t> Win32Poller::wait(std::span<const Waitable> watched, std::span<Woken> found, int timeout_ms) {
  if (watched.size() > MOST_WATCHED || found.size() < watched.size()) return fail("too much to watch at once");
  HANDLE handles[MOST_WATCHED];
  // Entries that are not handles are skipped, so the two indexes drift apart: with an unwatched
  // entry before handles A and B, slot_of is {1, 2}, and a wake at index 1 marks found[2].
  size_t slot_of[MOST_WATCHED];  // where each handle stands in `watched`
  DWORD count = 0;
  for (size_t i = 0; i < watched.size(); ++i) {
    found[i] = Woken::no;
    if (watched[i].kind != Waitable::Kind::handle) continue;
    slot_of[count] = i;
    handles[count++] = reinterpret_cast<HANDLE>(watched[i].token);
  }
  const DWORD wait_ms = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
  // WaitForMultipleObjects refuses a count of zero, hence the Sleep.
  if (count == 0) {
    Sleep(wait_ms);
    return size_t{0};
  }
  const DWORD woke = WaitForMultipleObjects(count, handles, FALSE, wait_ms);
  if (woke == WAIT_TIMEOUT) return size_t{0};
  // With several signalled, the lowest index is returned, so earlier entries in `watched` take
  // precedence.
  if (woke >= WAIT_OBJECT_0 && woke < WAIT_OBJECT_0 + count) {
    found[slot_of[woke - WAIT_OBJECT_0]] = Woken::ready;
    return size_t{1};
  }
  if (woke >= WAIT_ABANDONED_0 && woke < WAIT_ABANDONED_0 + count) {
    found[slot_of[woke - WAIT_ABANDONED_0]] = Woken::hung_up;
    return size_t{1};
  }
  return fail(error_text(GetLastError()));
}

int64_t Win32Poller::now_ms() { return static_cast<int64_t>(GetTickCount64()); }
