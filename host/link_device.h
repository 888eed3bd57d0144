// The link device as each host drives it: a serial device or pseudo-terminal
// on POSIX (posix/link.h), a COM port on Windows (win32/link.h), a TCP
// connection for an emulator on any host (serve/socket_link.h), the server's
// own pseudo-terminal (posix/pty_link.h), a script in the unit tests
// (tests/fake_link_device.h). It only moves bytes, says what to wait on and
// reopens; LinkSession (serve/link_session.h) keeps the rules
// that are the same on every host: when a request or a reply has stalled,
// what a loss does, when to reopen and what the console is told.
//
// The waits themselves, on the link together with the keyboard, the halt
// signal and the console, are LinkWaiter's (serve/link_waiter.h) over the
// host's Poller (host/poller.h), so that a new kind of link (a socket, a
// pseudo-terminal's master) brings no wait of its own.
//
// A device is open when it is handed to the session (the host opened and
// checked it at start-up) until close(); after that only reopen(), arm() and
// peek() are asked of it until a reopen opens it again. A device that waits
// for its other end (a socket no emulator has connected to yet) is handed
// over closed instead (starts_open), and the session opens it with reopen()
// as after a loss, the first time at its first wait.
//
// While closed, a device either watches what turns ready once a reopen may
// succeed (a listening socket with a connection waiting), so that the
// session waits without a timer, or nothing, and the session then reopens it
// every RETRY_MS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/line_format.h"
#include "host/poller.h"
#include "host/result.h"

// What a read, a write or a look at the input found.
enum class LinkFlow {
  moved,    // count() bytes were read or written (or, for peek, wait to be read)
  waiting,  // nothing now: wait for the line to give or take more (arm)
  failed,   // the Result's failure: a read or a peek: the link is lost, for
            // why(); a write: the line refused the reply, which the next read shows
};

// How a read, a write or a look went that did not fail.
struct LinkMoved {
  LinkFlow flow = LinkFlow::waiting;
  size_t count = 0;
};

// A Result: the bytes moved (or none now), or the failure with its reason.
class LinkIo : public Result<LinkMoved> {
 public:
  LinkIo() : Result<LinkMoved>(LinkMoved{}) {}  // waiting
  LinkIo(Failure failure) : Result<LinkMoved>(std::move(failure)) {}  // NOLINT: a failure is a LinkIo
  /// `count` bytes moved (0: a write the line drains still, progress all the same).
  static LinkIo moved(size_t count) { return LinkIo(LinkMoved{LinkFlow::moved, count}); }
  LinkFlow flow() const { return ok() ? (**this).flow : LinkFlow::failed; }
  size_t count() const { return ok() ? (**this).count : 0; }

 private:
  explicit LinkIo(LinkMoved moved) : Result<LinkMoved>(moved) {}
};

// What a reopen found at the link's name.
enum class ReopenOutcome {
  opened,   // the link again: it is open and prepared
  absent,   // nothing there yet (a re-plugged adapter not yet back)
  refused,  // the Result's failure: something there that is not taken as the
            // link, for why()
};

// A Result: opened or absent, or the refusal with its reason.
class Reopen : public Result<ReopenOutcome> {
 public:
  Reopen(ReopenOutcome outcome = ReopenOutcome::absent) : Result<ReopenOutcome>(outcome) {}  // NOLINT
  Reopen(Failure failure) : Result<ReopenOutcome>(std::move(failure)) {}  // NOLINT: a failure is a Reopen
  ReopenOutcome outcome() const { return ok() ? **this : ReopenOutcome::refused; }
};

/// Why a device that another program holds is not taken, on every host.
constexpr const char* LINK_IN_USE = "in use by another program";

// The line settings a device has, as the host reports them.
struct LineSettings {
  enum class Parity { none, odd, even, mark, space };
  enum class Flow { none, rts_cts, dtr_dsr };
  uint32_t baud = 0;    // 0: not known
  int data_bits = 8;
  Parity parity = Parity::none;
  int stop_halves = 2;  // stop bits in halves: 2, 3 (1.5) or 4
  Flow flow = Flow::none;
};

/// The settings in words: "9600 baud, 8 data bits, no parity, 1 stop bit,
/// no hardware flow control".
std::string describe_line(const LineSettings& line);

/// The speed and character format in short: "9600 baud 8N1" (data bits,
/// parity N, O, E, M or S, stop bits), "an unknown speed, 8N1".
std::string brief_line(const LineSettings& line);

/// The settings as far as the time of a character depends on them.
LineFormat format_of(const LineSettings& line);

// The errors that a serial driver counts on the characters it received, as
// running totals: a character that arrived at another speed or format is
// most often a framing error.
struct LineErrors {
  uint64_t framing = 0;
  uint64_t parity = 0;
  uint64_t overrun = 0;  // characters lost because they came too fast
};

// Which way a wait watches the line.
enum class LinkDirection { input, output };

constexpr int64_t NO_DEADLINE = -1;

// What a wait on the line in one direction watches.
struct Armed {
  bool ready = false;  // the line can give or take already: no wait is needed
  Waitable waitable;   // what to watch otherwise; unwatched: nothing (closed)
};

class LinkDevice {
 public:
  virtual ~LinkDevice() = default;

  /// Opens the link's name again after close(), taking only what the
  /// identity checks of the host accept as the link, with the first open's
  /// line settings. Never prints.
  virtual Reopen reopen() = 0;

  /// What a read would find now, without waiting and consuming nothing:
  /// moved when input (or a hang-up the read then reports) is known to be
  /// waiting. A device that only a wait can tell about (a descriptor)
  /// answers waiting without a system call: the session keeps what its
  /// waits found. A closed device answers waiting.
  virtual LinkIo peek() = 0;

  /// Reads at most n bytes of what has arrived, without waiting (count > 0
  /// when moved). Never reads beyond n.
  virtual LinkIo read(uint8_t* dst, size_t n) = 0;

  /// Writes what the line takes of the n bytes now, without waiting. A
  /// device that keeps its write going may say moved with count 0 while the
  /// line drains it; the same bytes are then given again.
  virtual LinkIo write(const uint8_t* src, size_t n) = 0;

  /// Gets the line ready to be waited on in `direction` and says what to
  /// watch: its waitable turns ready once the line may give (input) or take
  /// (output) more. A device that reads through a pending read (Windows)
  /// starts one for input here, and is ready at once when it already has
  /// input or a failure to report. A closed device watches, whatever the
  /// direction, what turns ready once a reopen may succeed, or nothing (the
  /// session then reopens it every RETRY_MS). Never waits.
  virtual Armed arm(LinkDirection direction) = 0;

  /// Throws away output the line has not yet taken (a reply abandoned).
  virtual void discard_output() = 0;

  /// Gives the device back as it was found and closes it.
  virtual void close() = 0;

  /// The speed and character format of the line, as the first open found
  /// them (a reopened device is given the same).
  virtual LineFormat line_format() = 0;

  /// The line settings of the open device, as they are now.
  virtual LineSettings line_settings() = 0;

  /// False for a device handed to the session closed, waiting for its other
  /// end (see above).
  virtual bool starts_open() const { return true; }

  /// The open link in words, for the console's lines and the trace: a
  /// serial line's settings (describe_line), a connection's other end.
  virtual std::string describe() { return describe_line(line_settings()); }

  /// The link in words for the line on standard error that names it at
  /// start-up: describe() for an open device; a device handed over closed
  /// says what it waits for ("listening on 127.0.0.1:6502, waiting for the
  /// emulator").
  virtual std::string describe_start() { return describe(); }
  /// The driver's counts of errors on the line of the open device (POSIX:
  /// TIOCGICOUNT), one system call; a failure where the driver counts none
  /// (a pseudo-terminal, a socket), which every device but a serial port is.
  /// Asked only when the device is opened and at idle moments.
  virtual Result<LineErrors> line_errors() { return fail("the driver counts no errors"); }
};
