// Who owns the socket at the other end of a connection the server took, as
// the kernel tells it (Linux: its socket table through NETLINK_SOCK_DIAG,
// looked up by the connection's two ends). A socket's owner is the user who
// made it, so that over loopback another local user's emulator, or any
// program of theirs, is told from the server's own.
#pragma once

#include <sys/socket.h>

#include "host/sockets.h"

/// The owner of the TCP socket of this machine whose own address is `peer`
/// and whose other end is `local`; not_found, with the reason, when no
/// socket of this machine has those ends (another machine's, or one closed
/// since) or the system does not tell (not Linux).
PeerOwner socket_owner(const sockaddr_storage& peer, const sockaddr_storage& local);
