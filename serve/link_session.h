// The link as the service loop sees it (LinkPort), the same on every host,
// over the host's LinkDevice (host/link_device.h).
//
// Rules of the link:
// - A request whose bytes stop for more than STALL_MS, or a reply that the
//   line takes nothing of for that long, lets the keyboard and the halt
//   signals in, so that Ctrl-D (or SIGTERM) can still halt with write-back;
//   a halt during a stalled reply throws the rest of it away. Before that
//   the keyboard is not looked at: a request in progress is finished first.
//   The stall is a deadline: a signal that merely interrupts a wait is none.
// - A loss (hang-up, EIO, end of file, a closed connection) closes the
//   device and says so on the console; the disk is kept and the keyboard
//   served. Every RETRY_MS the device is reopened, or, when the closed
//   device watches what tells that a reopen may succeed (a listening
//   socket), whenever that turns ready, with no timer meanwhile. A refusal is
//   said once for each reason in a row, not every second; nothing at the
//   name resets that.
// - What was read ahead, and the request it was part of, is dropped with
//   the link: the next device opened starts clean, and a request cut short
//   is never completed with bytes of the next connection.
// - A device handed over closed (a socket the emulator has yet to connect
//   to) is reopened at the first wait, and from then on as after a loss;
//   the console says "Link is up" when it first opens.
// - A request whose bytes are all there is read with one read of the device,
//   into a buffer of at most one request (REQUEST_BUFFER bytes); what
//   follows it waits there for the next request.
// - Every wait also ends when the console has a status indicator due, which
//   it then writes: the waits get a deadline only while one is held. How a
//   wait watches the link, the keyboard, the halt signal and the console is
//   LinkWaiter's (serve/link_waiter.h).
// - Where the driver counts line errors, the counts are taken when the
//   device is opened and looked at again only at idle moments after bytes
//   that are no request (look_for_line_errors); their first growth is said
//   once on the console.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host/console.h"
#include "host/link_device.h"
#include "host/link_port.h"
#include "host/poller.h"
#include "serve/link_waiter.h"

constexpr int STALL_MS = 1000;
constexpr int RETRY_MS = 1000;
constexpr size_t REQUEST_BUFFER = 133;  // the longest request: 'W', sector number, packet

class LinkSession final : public LinkPort {
 public:
  /// Serves the open `device` as the link called `name` on the console,
  /// which is paced for the device's line format; `keyboard` is asked for a
  /// halt while a request or a reply stalls. The waits are `poller`'s, and
  /// watch the output `held` keeps for the console too.
  LinkSession(std::string name, std::unique_ptr<LinkDevice> device, WaitableKeyboard& keyboard,
              StatusConsole& console, Poller& poller, ConsoleWaits& held = ConsoleWaits::none());

  bool link_ready() override;
  void wait_for_input(int timeout_ms = -1) override;
  LinkRead link_read(uint8_t* dst, size_t n) override;
  LinkWrite link_write(const uint8_t* src, size_t n) override;
  /// The open device in words (LinkDevice::describe); "" while closed.
  std::string line_settings() override;
  std::string line_brief() override;
  bool look_for_line_errors() override;

  /// The link in words for standard error's line at start-up
  /// (LinkDevice::describe_start).
  std::string start_words() { return device_->describe_start(); }

 private:
  // Where a request or a reply stands while the line makes no progress.
  struct Stall {
    bool stalled = false;  // STALL_MS went by without progress
    bool timed = false;    // `at` is set
    int64_t at = 0;        // when it counts as stalled
  };
  // Waits for the line to give or take more. Only a real stall lets the
  // keyboard and the halt signals in. True when the operator halted.
  bool wait_for_progress(LinkDirection direction, Stall& stall);
  // Hands out up to n buffered bytes; returns how many.
  size_t take_buffered(uint8_t* dst, size_t n);
  void lose(const std::string& why);
  void try_reopen();
  // True when the closed device watches what tells that a reopen may succeed.
  bool reopen_is_watched();
  // The driver's error counts of the device just opened, or none.
  void count_errors_at_open();

  std::string name_;
  std::unique_ptr<LinkDevice> device_;
  WaitableKeyboard& keyboard_;
  StatusConsole& console_;
  LinkWaiter waiter_;
  uint8_t in_[REQUEST_BUFFER];
  size_t in_pos_ = 0;  // bytes of in_ handed out
  size_t in_end_ = 0;  // bytes of in_ read from the device
  bool open_ = true;
  bool ever_open_ = true;      // the device has been open: its next open is "back"
  bool reopen_now_ = false;    // handed over closed: reopen at the first wait
  std::string refused_;  // why the latest reopen was refused, as shown
  std::optional<LineErrors> errors_at_open_;  // none: the driver counts no errors
  bool errors_told_ = false;
};
