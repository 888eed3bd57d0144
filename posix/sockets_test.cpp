/*
 * Connects a listener and a connector over loopback within one process, on real kernel sockets.
 * Nothing here blocks, so the steps that depend on the other end are preceded by a poll() on the
 * socket's own Waitable. Port 0 lets the kernel pick a free port, which the listener's name then
 * hands to the connector.
 */
#include "posix/sockets.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "posix/poller.h"

namespace {

// Waits up to a second for `w`.
bool ready(const Waitable& w) {
  pollfd fd{static_cast<int>(w.token), static_cast<short>(w.kind == Waitable::Kind::writable ? POLLOUT : POLLIN), 0};
  // poll() also returns 1 for POLLERR and POLLHUP, so a refused connection counts as ready and its
  // reason is left to connected().
  return poll(&fd, 1, 1000) == 1;
}

// A connection over loopback, both ends the server's own: the listener
// names the port it got, the peer is found as this user's, bytes go both
// ways as they are, and a closed end is a failed read.
TEST(PosixSockets, LoopbackConnectionBothWays) {
  PosixSockets sockets;
  Result<std::unique_ptr<Listener>> listener = sockets.listen("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.why();
  const SocketName at = (*listener)->name();
  EXPECT_EQ(at.address, "127.0.0.1");
  ASSERT_NE(at.port, 0);
  // With nobody connecting yet, accept() succeeds with a null socket; an empty queue is not a
  // failure.
  Result<Accepted> none = (*listener)->accept();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->socket, nullptr);

  Result<std::unique_ptr<Connector>> connector = sockets.connector("127.0.0.1", at.port);
  ASSERT_TRUE(connector) << connector.why();
  // start() only begins the connection; once the socket is writable, connected() tells how it
  // went.
  Result<std::unique_ptr<StreamSocket>> client = (*connector)->start();
  ASSERT_TRUE(client) << client.why();
  ASSERT_TRUE(ready((*client)->waitable(LinkDirection::output)));
  Result<bool> made = (*client)->connected();
  ASSERT_TRUE(made && *made) << made.why();

  ASSERT_TRUE(ready((*listener)->waitable()));
  Result<Accepted> got = (*listener)->accept();
  ASSERT_TRUE(got && got->socket) << got.why();
  EXPECT_EQ(got->peer.address, "127.0.0.1");
  EXPECT_EQ(got->owner.kind, PeerOwner::Kind::server_user);
  EXPECT_EQ(got->owner.id, "uid " + std::to_string(geteuid()));

  // The length is given because the third byte is zero, where a plain C string would end.
  const std::string request("W\x01\x00\xff", 4);
  LinkIo sent = (*client)->write(reinterpret_cast<const uint8_t*>(request.data()), request.size());
  EXPECT_EQ(sent.count(), request.size());
  ASSERT_TRUE(ready(got->socket->waitable(LinkDirection::input)));
  uint8_t buffer[16];
  LinkIo in = got->socket->read(buffer, sizeof buffer);
  ASSERT_EQ(in.flow(), LinkFlow::moved);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), in.count()), request);
  // An emptied socket whose peer is still there says waiting, which keeps it apart from the closed
  // end below.
  EXPECT_EQ(got->socket->read(buffer, sizeof buffer).flow(), LinkFlow::waiting);

  client->reset();
  ASSERT_TRUE(ready(got->socket->waitable(LinkDirection::input)));
  in = got->socket->read(buffer, sizeof buffer);
  EXPECT_EQ(in.flow(), LinkFlow::failed);
  EXPECT_EQ(in.why(), "the other end closed the connection");
}

// Nothing listens: the attempt fails with the system's reason.
TEST(PosixSockets, ConnectionToNothingIsRefused) {
  PosixSockets sockets;
  Result<std::unique_ptr<Listener>> listener = sockets.listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  // The port was free a moment ago and its listener is closed next, so a connection to it meets no
  // one.
  const uint16_t port = (*listener)->name().port;
  listener->reset();
  Result<std::unique_ptr<StreamSocket>> client = (*sockets.connector("127.0.0.1", port))->start();
  ASSERT_TRUE(client);
  ASSERT_TRUE(ready((*client)->waitable(LinkDirection::output)));
  Result<bool> made = (*client)->connected();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.why(), "Connection refused");
  EXPECT_FALSE(sockets.listen("256.0.0.1", 0));
}

}  // namespace
