/*
 * Carries exact-length reads and writes over a link device that may fail and come back. Reads go
 * through the buffer in_, whose unread bytes lie between in_pos_ and in_end_. A failed read or
 * peek closes the device through lose(), and wait_for_input() is where it is opened again, so the
 * caller must keep calling it while the link is down. Both transfer directions share
 * wait_for_progress(), which lets the operator halt one that has stalled.
 */
#include "serve/link_session.h"

#include <algorithm>
#include <vector>

#include "host/trace.h"

namespace {

// The console lines of a link that drops and comes back. The name comes from
// the environment and a reason may hold a path found on the way to the
// device: both are escaped, as every name on the console is.
// `watched`: the closed device tells when to reopen (a listening socket).
std::string link_lost_line(const std::string& name, const std::string& why, bool watched) {
  return "\nLink lost (" + escaped(name) + ": " + escaped(why) + "). " +
         (watched ? "The disk is kept; Ctrl-D writes back. Waiting for a new connection...\n"
                  : "The disk is kept; Ctrl-D writes back. Retrying every second...\n");
}

std::string link_up_line(const std::string& name, const std::string& words) {
  return "\nLink is up (" + escaped(name) + ": " + escaped(words) + ").\n";
}

std::string link_back_line(const std::string& name, const std::string& settings) {
  return "\nLink is back (" + escaped(name) + ": " + escaped(settings) + ").\n";
}

std::string link_refused_line(const std::string& name, const std::string& why) {
  return "\nNot taking " + escaped(name) + " as the link: " + escaped(why) +
         ". Still retrying; Ctrl-D writes back.\n";
}

// "12 framing errors and 1 overrun": the counts that grew since `before`.
std::string grown_errors(const LineErrors& now, const LineErrors& before) {
  const struct {
    uint64_t now, before;
    const char* one;
    const char* many;
  } kinds[] = {{now.framing, before.framing, "framing error", "framing errors"},
               {now.parity, before.parity, "parity error", "parity errors"},
               {now.overrun, before.overrun, "overrun", "overruns"}};
  std::vector<std::string> counts;
  for (const auto& kind : kinds) {
    // A counter that stands still or went backwards is left out; subtracting would wrap around,
    // the counts being unsigned.
    if (kind.now <= kind.before) continue;
    const uint64_t grown = kind.now - kind.before;
    counts.push_back(std::to_string(grown) + " " + (grown == 1 ? kind.one : kind.many));
  }
  std::string text;
  // One count stands alone, two are joined by " and ", and with three the first two are separated
  // by a comma: "a, b and c".
  for (size_t i = 0; i < counts.size(); ++i)
    text += (i == 0 ? "" : i + 1 == counts.size() ? " and " : ", ") + counts[i];
  return text;
}

std::string line_errors_line(const std::string& counted, const std::string& line) {
  return "\nThe link's driver has counted " + counted +
         " since the link was opened: the handheld's line speed or format probably differs from the link's (" +
         line + ").\n";
}

}  // namespace

// waiter_ is built from *device_, since the parameter `device` is null once it has been moved
// from. A device that does not start open gets its first attempt at the first wait, without a
// retry delay before it.
LinkSession::LinkSession(std::string name, std::unique_ptr<LinkDevice> device, WaitableKeyboard& keyboard,
                         StatusConsole& console, Poller& poller, ConsoleWaits& held)
    : name_(std::move(name)),
      device_(std::move(device)),
      keyboard_(keyboard),
      console_(console),
      waiter_(*device_, poller, keyboard, console, held) {
  console_.pace_for(device_->line_format());
  open_ = ever_open_ = device_->starts_open();
  reopen_now_ = !open_;
  if (open_) count_errors_at_open();
}

// Takes the counts that later ones are compared with, anew at each opening. A device that cannot
// give them leaves no baseline, and look_for_line_errors() then reports nothing.
void LinkSession::count_errors_at_open() {
  Result<LineErrors> counts = device_->line_errors();
  errors_at_open_ = counts ? std::optional<LineErrors>(*counts) : std::nullopt;
}

// True means that looking again later is worthwhile. A closed link still gives true, since a
// reopening takes a new baseline. errors_told_ is not cleared on reopening, so the operator is
// told once per session.
bool LinkSession::look_for_line_errors() {
  if (errors_told_ || !errors_at_open_) return false;
  if (!open_) return true;
  Result<LineErrors> now = device_->line_errors();
  if (!now) return false;
  const std::string counted = grown_errors(*now, *errors_at_open_);
  if (counted.empty()) return true;
  errors_told_ = true;
  trace().note("line errors: " + counted);
  console_.print(line_errors_line(counted, line_brief()));
  return false;
}

bool LinkSession::link_ready() {
  // Bytes left over from an earlier read count as ready without asking the device, which may have
  // nothing more to show for them.
  if (in_pos_ < in_end_) return true;
  LinkIo input = waiter_.peek();
  if (input.flow() == LinkFlow::failed && open_) {
    lose(input.why());
    return false;
  }
  return open_ && input.flow() == LinkFlow::moved;
}

// Waits for input on an open link, or for a chance to reopen a closed one. A negative timeout
// means no deadline.
void LinkSession::wait_for_input(int timeout_ms) {
  if (open_) {
    waiter_.wait(LinkDirection::input, timeout_ms < 0 ? NO_DEADLINE : waiter_.now_ms() + timeout_ms, true);
    return;
  }
  if (reopen_now_) {
    reopen_now_ = false;
    try_reopen();
    if (open_) return;
  }
  if (reopen_is_watched()) {
    // The device tells when a reopen may succeed: no timer meanwhile.
    const int64_t deadline = timeout_ms < 0 ? NO_DEADLINE : waiter_.now_ms() + timeout_ms;
    // The keyboard can end this wait too, so a reopening is tried only when the link itself was
    // seen.
    if (waiter_.wait(LinkDirection::input, deadline, true) && waiter_.link_seen()) try_reopen();
    return;
  }
  // Here the wait running out is the signal to try again; one ended by an event returns without an
  // attempt.
  if (!waiter_.wait(LinkDirection::input, waiter_.now_ms() + RETRY_MS, true)) try_reopen();
}

bool LinkSession::reopen_is_watched() { return device_->arm(LinkDirection::input).waitable.watched(); }

size_t LinkSession::take_buffered(uint8_t* dst, size_t n) {
  const size_t count = std::min(n, in_end_ - in_pos_);
  std::copy_n(in_ + in_pos_, count, dst);
  in_pos_ += count;
  return count;
}

// Returns complete only with all `n` bytes; after halted or lost, `dst` may be partly filled.
// Surplus stays for the next call: with 4 bytes buffered, n = 10 and a read of 20, 6 are used and
// 14 remain.
LinkRead LinkSession::link_read(uint8_t* dst, size_t n) {
  if (!open_) return LinkRead::lost;
  Stall stall;
  size_t got = take_buffered(dst, n);
  while (got < n) {
    // The buffer can be overwritten here: take_buffered() came up short of `n`, so it has handed
    // out everything.
    LinkIo io = device_->read(in_, sizeof in_);
    waiter_.input_taken();
    if (io.flow() == LinkFlow::moved) {
      in_pos_ = 0;
      in_end_ = io.count();
      got += take_buffered(dst + got, n - got);
      // Any progress starts the stall time afresh, so a slow transfer is not taken for a stalled
      // one.
      stall = {};
    } else if (io.flow() == LinkFlow::failed) {
      lose(io.why());
      return LinkRead::lost;
    } else if (wait_for_progress(LinkDirection::input, stall)) {
      return LinkRead::halted;
    }
  }
  return LinkRead::complete;
}

// `sent` does not prove delivery: it is also returned when the link is closed or fails midway, and
// link_read() then reports the loss.
LinkWrite LinkSession::link_write(const uint8_t* src, size_t n) {
  Stall stall;
  while (n > 0 && open_) {
    LinkIo io = device_->write(src, n);
    if (io.flow() == LinkFlow::moved) {
      src += io.count();
      n -= io.count();
      stall = {};
    } else if (io.flow() == LinkFlow::failed) {
      return LinkWrite::sent;  // a failed line shows itself to the next read
    } else if (wait_for_progress(LinkDirection::output, stall)) {
      // The line took nothing for a while (output held by flow control, a
      // peer that does not read) and the operator halted: the rest of the
      // reply is thrown away.
      device_->discard_output();
      return LinkWrite::halted;
    }
  }
  return LinkWrite::sent;
}

// Returns true only when the operator halts. The first call fixes a deadline STALL_MS ahead, which
// wake-ups without progress do not move. Once it passes, the keyboard is let in and the caller
// tries the device once more; later calls poll the halt key and wait without a deadline.
bool LinkSession::wait_for_progress(LinkDirection direction, Stall& stall) {
  if (stall.stalled) {
    if (keyboard_.halt_key_poll()) return true;
    waiter_.wait(direction, NO_DEADLINE, true);
    return false;
  }
  const int64_t now = waiter_.now_ms();
  if (!stall.timed) {
    stall.timed = true;
    stall.at = now + STALL_MS;
  }
  if (now >= stall.at) {
    stall.stalled = true;
    keyboard_.let_in();
    return false;
  }
  waiter_.wait(direction, stall.at, false);
  return false;
}

// The device is closed before the message is made, because reopen_is_watched() has to ask the
// closed device. Unread bytes are dropped, so that they cannot run into those of the next
// connection.
void LinkSession::lose(const std::string& why) {
  device_->close();
  waiter_.input_taken();
  open_ = false;
  in_pos_ = in_end_ = 0;
  trace().note("link lost: " + why);
  console_.print(link_lost_line(name_, why, reopen_is_watched()));
}

void LinkSession::try_reopen() {
  waiter_.input_taken();  // what the wait found was the closed device's
  Reopen found = device_->reopen();
  if (found.outcome() == ReopenOutcome::opened) {
    open_ = true;
    // Forgetting the last refusal lets the same reason be told again if it returns after an
    // opening.
    refused_.clear();
    count_errors_at_open();
    const std::string settings = line_settings();
    // The first opening of a device that started closed is announced as up; later ones are
    // announced as back.
    if (!ever_open_) {
      ever_open_ = true;
      trace().note("link up: " + settings);
      console_.print(link_up_line(name_, settings));
      return;
    }
    trace().note("link reopened: " + settings);
    console_.print(link_back_line(name_, settings));
  } else if (found.outcome() == ReopenOutcome::absent) {
    refused_.clear();  // nothing there yet: the usual wait
  } else if (found.why() != refused_) {  // said once, not every second
    refused_ = found.why();
    trace().note("reopen refused: " + found.why());
    console_.print(link_refused_line(name_, found.why()));
  }
}

std::string LinkSession::line_settings() { return open_ ? device_->describe() : ""; }

std::string LinkSession::line_brief() { return open_ ? brief_line(device_->line_settings()) : ""; }
