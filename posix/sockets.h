// The host's TCP sockets on POSIX (host/sockets.h), for the socket link
// (serve/socket_link.h): BSD sockets, each non-blocking and closed on exec,
// waited on through the poller as descriptors (posix/poller.h). A stream
// socket has TCP_NODELAY and SO_KEEPALIVE; its writes are send() with
// MSG_NOSIGNAL, so that a closed connection is a failed write, not SIGPIPE.
// The owner of an accepted connection's peer comes from the kernel's socket
// table (posix/socket_owner.h).
#pragma once

#include "host/sockets.h"

class PosixSockets final : public Sockets {
 public:
  /// getaddrinfo with AI_PASSIVE; the first of its addresses that binds and
  /// listens, with SO_REUSEADDR.
  Result<std::unique_ptr<Listener>> listen(const std::string& address, uint16_t port) override;
  /// getaddrinfo once; each connection goes to the next address in turn.
  Result<std::unique_ptr<Connector>> connector(const std::string& host, uint16_t port) override;
};
