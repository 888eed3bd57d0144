// The host's TCP sockets on Windows (host/sockets.h), for the socket link
// (serve/socket_link.h): Winsock 2, started once, each socket non-blocking
// with an event of its own that WSAEventSelect signals, which the poller
// waits on as a handle (win32/poller.h).
//
// Principles of operation:
// - Winsock records a network event (data to read, room to write, a
//   connection made, waiting or closed) once and signals the socket's event;
//   the record is read, and the event reset, only by WSAEnumNetworkEvents.
//   So every look at a socket first gathers what was recorded, and a wait in
//   one direction sets the event again itself when what it waits for is
//   already known: a wait neither misses an event nor wakes for one it does
//   not watch. FD_CLOSE comes once: it is kept for good.
// - A stream socket has TCP_NODELAY and SO_KEEPALIVE, as on POSIX.
// - A listener takes back its port with no option: Windows lets a port whose
//   connections have ended be listened on again at once, and SO_REUSEADDR
//   would there let another program listen on the same port beside it. It
//   has SO_EXCLUSIVEADDRUSE instead, so that no other program can.
// - The owner of an accepted connection's peer comes from the system's TCP
//   table (win32/socket_owner.h).
#pragma once

#include "host/sockets.h"

class Win32Sockets final : public Sockets {
 public:
  /// getaddrinfo with AI_PASSIVE; the first of its addresses that binds and
  /// listens, with SO_EXCLUSIVEADDRUSE. A failure when Winsock cannot start.
  Result<std::unique_ptr<Listener>> listen(const std::string& address, uint16_t port) override;
  /// getaddrinfo once; each connection goes to the next address in turn.
  Result<std::unique_ptr<Connector>> connector(const std::string& host, uint16_t port) override;
};
