// The link over TCP, for an emulator's serial port: tcp-listen:[ADDR:]PORT
// and tcp:HOST:PORT (host/link_form.h), a LinkDevice written once for every
// host over the host's sockets (host/sockets.h). LinkSession
// (serve/link_session.h) serves it as it serves a serial line: its stalls,
// losses, "Link is back" and clean start apply unchanged.
//
// Rules of the connection:
// - tcp-listen: the server listens at start-up and goes on at once: the
//   device is handed over closed, its stderr line saying where it listens,
//   and "Link is up" comes when the emulator connects. One connection is
//   served at a time; another one waits, unanswered, in the system's listen
//   queue until the served one ends, and is then taken in turn. While no
//   connection is served the listener's readiness is waited on: no timer.
// - A connection is taken only from a socket of the user the server runs
//   as, or of the administrator (root); loopback reaches every local user.
//   A socket of another user is closed at once, nothing read from it, and
//   standard error says so once for each such user; so is a loopback peer
//   whose owner cannot be told, once for each reason. A peer on another
//   machine (only when the listener is on an address other than loopback,
//   which start-up warns of) is taken.
// - On a system that records no socket's owner at all (wine, whose socket
//   table names no process), the rule could never be met: a connection is
//   taken there as from any user, and standard error warns of it once, as
//   of a listener beyond loopback.
// - tcp: the server connects, first at its first wait; while nothing
//   listens there, standard error says so once (until the first
//   connection; the console's lost line says it after), and a new attempt is
//   made every RETRY_MS; an attempt under way is waited on.
// - The end of the stream or a broken connection is a loss ("Link lost");
//   the disk is kept, and the next connection is "Link is back".
// - Bytes go both ways as they are; each reply is the session's one write.
#pragma once

#include <memory>

#include "host/console.h"
#include "host/link_device.h"
#include "host/link_form.h"
#include "host/result.h"
#include "host/sockets.h"

/// The device of a tcp-listen: or tcp: form, listening or ready to connect,
/// handed over closed. Notices of refused connections and of a peer that
/// does not listen yet go to `notices` (standard error), as does the warning
/// of a listener that is not on loopback. A failure's reason is
/// "<name>: <why>" ("tcp-listen:6502: Address already in use").
Result<std::unique_ptr<LinkDevice>> open_socket_link(const LinkForm& form, Sockets& sockets, Console& notices);

/// Why a connection from `peer`, owned by `owner`, is not taken as the link,
/// or "" when it is; `listener_loopback`: the server listens on loopback.
std::string peer_refusal(const SocketName& peer, const PeerOwner& owner, bool listener_loopback);
