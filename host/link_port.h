// The link to the handheld and the keyboard, as the service loop sees them.
// The POSIX implementation is a serial device or pseudo-terminal; tests and
// the fuzzer use in-memory stand-ins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint8_t HALT_KEY = 0x04;  // Ctrl-D

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  /// Starts taking keys, once the link is open (POSIX: raw mode when a
  /// terminal in the foreground; Windows: the console's input mode).
  virtual void start() {}
  /// Takes at most one waiting key without waiting. True when it was
  /// HALT_KEY, or when the operator otherwise asked for a halt (SIGTERM);
  /// any other key is discarded.
  virtual bool halt_key_poll() = 0;
  /// True when the halt that halt_key_poll reported came from a halt signal
  /// (SIGTERM, a closed console window), not from a key.
  virtual bool halt_signalled() const { return false; }
};

enum class LinkRead {
  complete,  // every byte asked for has been read
  lost,      // the link dropped; the request is abandoned
  halted,    // the request stalled and the operator halted meanwhile
};

enum class LinkWrite {
  sent,    // the reply went out (or failed in a way the next read shows)
  halted,  // the line took nothing for a while and the operator halted meanwhile
};

class LinkPort {
 public:
  virtual ~LinkPort() = default;
  /// True when a link byte is waiting (also one read ahead, see link_read);
  /// consumes nothing, never waits. May say false unasked while no key is
  /// waiting: wait_for_input then returns at once.
  virtual bool link_ready() = 0;
  /// Waits until a link byte or a key may be waiting (or the link state
  /// changed), or until `timeout_ms` have passed (-1: no timeout). May
  /// return early; never spins.
  virtual void wait_for_input(int timeout_ms = -1) = 0;
  /// Reads exactly n bytes of the current request, waiting for them. Bytes
  /// that arrived with them may be read ahead into a buffer of at most one
  /// request; they are the next ones read.
  virtual LinkRead link_read(uint8_t* dst, size_t n) = 0;
  /// Sends n bytes as one reply, waiting while the line takes nothing; a
  /// line that stays blocked lets the operator halt, which abandons the reply.
  virtual LinkWrite link_write(const uint8_t* src, size_t n) = 0;

  /// The line's settings in words ("9600 baud, 8 data bits, ..."), or ""
  /// when the link has none to tell.
  virtual std::string line_settings() { return {}; }

  /// The line's speed and format in short ("9600 baud 8N1"), or "" when the
  /// link has none to tell.
  virtual std::string line_brief() { return {}; }

  /// At an idle moment after bytes that are no request: looks at the
  /// driver's error counts, and the first time they have grown since the
  /// link was opened says so on the console, once. True while a later look
  /// may still tell something (the driver counts, nothing said yet); never
  /// called per request.
  virtual bool look_for_line_errors() { return false; }

  LinkRead link_getc(uint8_t& byte) { return link_read(&byte, 1); }
  LinkWrite link_putc(uint8_t byte) { return link_write(&byte, 1); }
};
