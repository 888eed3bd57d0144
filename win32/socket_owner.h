// Who owns the socket at the other end of a connection the server took, as
// Windows tells it: the process that the system's TCP table
// (GetExtendedTcpTable) names for the peer's end, and the user of that
// process's token. Over loopback every local user can connect, so this is
// what tells the server's own emulator from another user's program.
//
// The table names the owner of every socket, the server's own included; a
// table whose row of the server's own end names no process names no owner
// at all (wine's: every row has process 0), which is told apart from a peer
// whose owner alone is missing: PeerOwner::Kind::unrecorded.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "host/sockets.h"

// One end of a TCP connection as the table keys it.
struct TcpEnd {
  bool v6 = false;
  std::array<uint8_t, 16> address{};  // IPv4: the first four bytes
  uint16_t port = 0;                  // in host order
};

// One row of the table: a connection as one of its ends sees it.
struct TcpRow {
  TcpEnd local;
  TcpEnd remote;
  uint32_t pid = 0;
};

// What the table says of the peer's end of a connection.
struct PeerProcess {
  enum class Found : uint8_t {
    process,     // `pid` owns it
    no_owners,   // the table names no owner, not even of the server's own end
    no_process,  // its row names no process
    no_socket,   // no socket of this machine has that address (or no longer)
  };
  Found found = Found::no_socket;
  uint32_t pid = 0;
};

/// The owner of the peer's end (local `peer`, remote `local`) among `rows`.
/// A row of the server's own end (local `local`, remote `peer`) that names
/// process 0 says that the table names no owner at all.
PeerProcess peer_process(const std::vector<TcpRow>& rows, const TcpEnd& peer, const TcpEnd& local);

/// The user that process `pid` runs as, by the rule of the socket link:
/// the server's own user, an administrator (the system, or a token whose
/// Administrators group is enabled: an elevated program), or another user
/// (id: the SID, name: DOMAIN\user); not_found when the process cannot be
/// examined.
PeerOwner process_owner(uint32_t pid);

/// The owner of the socket whose address is `peer` and whose other end is
/// `local` (the server's end of the connection).
PeerOwner tcp_peer_owner(const TcpEnd& peer, const TcpEnd& local);
