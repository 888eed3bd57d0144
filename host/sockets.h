// TCP sockets as the link's socket forms use them (tcp-listen:, tcp:;
// host/link_form.h): the few things a host does differently, behind a narrow
// interface. What is served, which connection is taken, what is said and
// when to try again are the socket link's (serve/socket_link.h), written
// once over this interface; a host implements it with its own sockets
// (POSIX: posix/sockets.h; a test: tests/fake_sockets.h), and Winsock can
// implement it the same way (a socket's waitable then being an event that
// WSAEventSelect signals).
//
// Every socket is non-blocking: no call here waits. A stream socket has
// TCP_NODELAY set, so that a reply written whole leaves at once (with
// Nagle's algorithm a reply in pieces waits for an acknowledgement, some
// 40 ms), and SO_KEEPALIVE, so that a peer that vanished is noticed one day.
// Bytes go both ways as they are: no framing of any kind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/link_device.h"
#include "host/poller.h"
#include "host/result.h"

// One end of a connection, numeric: {"127.0.0.1", 6502}, {"::1", 6502}.
struct SocketName {
  std::string address;
  uint16_t port = 0;
};

/// "127.0.0.1:6502", "[::1]:6502".
std::string endpoint_text(const SocketName& name);

/// True for a numeric address that only this machine reaches: 127.0.0.0/8,
/// ::1, and 127.0.0.0/8 mapped into IPv6 (::ffff:127.0.0.1).
bool is_loopback(const std::string& address);

// Who owns the socket at the other end of a connection, as the host can
// tell it of a socket on this machine.
struct PeerOwner {
  enum class Kind : uint8_t {
    server_user,    // the user the server runs as
    administrator,  // root (Windows: the system or an administrator)
    other_user,     // anyone else
    not_found,      // no socket of this machine is the peer, or it cannot be told: `why`
    unrecorded,     // the system records no socket's owner at all (wine): `why`
  };
  Kind kind = Kind::not_found;
  std::string id;    // the user in the host's words: "uid 65534"
  std::string name;  // the user's name, "nobody"; "" when the id has none
  std::string why;   // not_found: "no socket of this machine has that address"
};

class StreamSocket {
 public:
  /// Closes the socket.
  virtual ~StreamSocket() = default;

  /// Whether a connection under way (Connector::start) is made: true once it
  /// is (always for an accepted one), false while it is still under way, a
  /// failure with the reason ("Connection refused") when it failed.
  virtual Result<bool> connected() = 0;

  /// Reads at most n bytes of what has arrived, without waiting: moved
  /// (count > 0), waiting, or failed when the peer closed its end ("the
  /// other end closed the connection") or the connection broke.
  virtual LinkIo read(uint8_t* dst, size_t n) = 0;

  /// Writes what the socket takes of the n bytes now, in one call: moved
  /// with the count, waiting when it takes nothing now, failed when the
  /// connection broke.
  virtual LinkIo write(const uint8_t* src, size_t n) = 0;

  /// What a wait watches for input (or an end) or for room to write; for a
  /// connection under way, `output` turns ready once it is made or failed.
  virtual Waitable waitable(LinkDirection direction) = 0;
};

// A connection a listener took, with who is at its other end.
struct Accepted {
  std::unique_ptr<StreamSocket> socket;  // null: no connection was waiting
  SocketName peer;
  PeerOwner owner;
};

class Listener {
 public:
  /// Stops listening; connections still waiting are refused by the system.
  virtual ~Listener() = default;
  /// Where it listens, with the port the system picked for port 0.
  virtual SocketName name() const = 0;
  /// Takes one waiting connection without waiting (socket null when none
  /// waits), with its peer's address and owner. A failure when the system
  /// could not take it ("Too many open files"): it may still be waiting.
  virtual Result<Accepted> accept() = 0;
  /// Turns ready while a connection waits to be taken.
  virtual Waitable waitable() = 0;
};

class Connector {
 public:
  virtual ~Connector() = default;
  /// How many addresses the host's name was found to have (at least 1).
  virtual size_t addresses() const = 0;
  /// Starts a connection to the next of those addresses, in turn, without
  /// waiting: its socket tells when it is made (StreamSocket::connected).
  /// A failure when none could be started.
  virtual Result<std::unique_ptr<StreamSocket>> start() = 0;
};

class Sockets {
 public:
  virtual ~Sockets() = default;
  /// Listens on `address` (numeric, or a name the host resolves) and `port`
  /// (0: one the system picks), taking back the address of a listener that
  /// ended lately (SO_REUSEADDR). A failure's reason is the host's
  /// ("Address already in use").
  virtual Result<std::unique_ptr<Listener>> listen(const std::string& address, uint16_t port) = 0;
  /// Finds the addresses of `host` (numeric, or a name) once, for the
  /// connections Connector::start makes to `port`; may wait for a name
  /// service. A failure's reason is the resolver's.
  virtual Result<std::unique_ptr<Connector>> connector(const std::string& host, uint16_t port) = 0;
};
