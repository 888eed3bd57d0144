// Winsock's sockets as the socket link uses them, over loopback (run under
// wine by make windows-check), and the owner of a connection's peer.
#include "win32/sockets.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "win32/socket_owner.h"

namespace {

// Whether `w` is signalled within `ms`.
bool ready(const Waitable& w, DWORD ms = 2000) {
  return w.kind == Waitable::Kind::handle &&
         WaitForSingleObject(reinterpret_cast<HANDLE>(w.token), ms) == WAIT_OBJECT_0;
}

bool under_wine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

struct Connection {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<StreamSocket> client;
  Accepted server;
};

// A connection over loopback, both ends this process's.
void connect_pair(Win32Sockets& sockets, Connection& c) {
  Result<std::unique_ptr<Listener>> listener = sockets.listen("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.why();
  c.listener = std::move(*listener);
  Result<Accepted> none = c.listener->accept();
  ASSERT_TRUE(none) << none.why();
  EXPECT_EQ(none->socket, nullptr);
  EXPECT_FALSE(ready(c.listener->waitable(), 0)) << "nothing waits to be taken";

  Result<std::unique_ptr<Connector>> connector = sockets.connector("127.0.0.1", c.listener->name().port);
  ASSERT_TRUE(connector) << connector.why();
  Result<std::unique_ptr<StreamSocket>> client = (*connector)->start();
  ASSERT_TRUE(client) << client.why();
  c.client = std::move(*client);
  ASSERT_TRUE(ready(c.client->waitable(LinkDirection::output)));
  Result<bool> made = c.client->connected();
  ASSERT_TRUE(made && *made) << made.why();
  ASSERT_TRUE(ready(c.listener->waitable()));
  Result<Accepted> got = c.listener->accept();
  ASSERT_TRUE(got && got->socket) << got.why();
  c.server = std::move(*got);
}

std::string read_all(StreamSocket& socket) {
  uint8_t buffer[64];
  LinkIo in = socket.read(buffer, sizeof buffer);
  return in.flow() == LinkFlow::moved ? std::string(reinterpret_cast<char*>(buffer), in.count()) : "";
}

// Bytes both ways as they are; a wait for input ends for input only (not
// for room to write, which is there from the start), and a closed end is a
// failed read, known for good.
TEST(Win32Sockets, LoopbackConnectionBothWays) {
  Win32Sockets sockets;
  Connection c;
  ASSERT_NO_FATAL_FAILURE(connect_pair(sockets, c));
  EXPECT_EQ(c.server.peer.address, "127.0.0.1");
  EXPECT_EQ(c.listener->name().address, "127.0.0.1");
  // Wine's table of connections names no process (every row has process 0).
  EXPECT_EQ(c.server.owner.kind, under_wine() ? PeerOwner::Kind::unrecorded : PeerOwner::Kind::server_user)
      << c.server.owner.why;

  StreamSocket& server = *c.server.socket;
  EXPECT_FALSE(ready(server.waitable(LinkDirection::input), 100)) << "nothing to read yet";
  const std::string request("W\x01\x00\xff", 4);
  EXPECT_EQ(c.client->write(reinterpret_cast<const uint8_t*>(request.data()), request.size()).count(), request.size());
  ASSERT_TRUE(ready(server.waitable(LinkDirection::input)));
  EXPECT_EQ(read_all(server), request);
  uint8_t byte = 0;
  EXPECT_EQ(server.read(&byte, 1).flow(), LinkFlow::waiting);
  EXPECT_FALSE(ready(server.waitable(LinkDirection::input), 100)) << "all read: the wait does not spin";
  const std::string reply(129, '\x80');
  EXPECT_EQ(server.write(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()).count(), reply.size());
  ASSERT_TRUE(ready(c.client->waitable(LinkDirection::input)));
  EXPECT_EQ(read_all(*c.client), reply.substr(0, 64));

  c.client.reset();
  for (int look = 0; look < 2; ++look) {
    ASSERT_TRUE(ready(server.waitable(LinkDirection::input))) << look;
    LinkIo in = server.read(&byte, 1);
    EXPECT_EQ(in.flow(), LinkFlow::failed) << look;
    EXPECT_EQ(in.why(), "the other end closed the connection") << look;
  }
}

// A peer that reads nothing: the writes fill what the system holds, a wait
// for room then waits, and ends once the peer has read.
TEST(Win32Sockets, WaitForRoomEndsWhenThePeerReads) {
  Win32Sockets sockets;
  Connection c;
  ASSERT_NO_FATAL_FAILURE(connect_pair(sockets, c));
  StreamSocket& server = *c.server.socket;
  const std::vector<uint8_t> block(65536, 0x55);
  size_t sent = 0;
  for (int i = 0; i < 1000 && server.write(block.data(), block.size()).flow() == LinkFlow::moved; ++i)
    sent += block.size();
  ASSERT_EQ(server.write(block.data(), block.size()).flow(), LinkFlow::waiting) << sent;
  EXPECT_FALSE(ready(server.waitable(LinkDirection::output), 200));
  uint8_t buffer[65536];
  for (size_t got = 0; got < sent;) {
    ASSERT_TRUE(ready(c.client->waitable(LinkDirection::input)));
    LinkIo in = c.client->read(buffer, sizeof buffer);
    ASSERT_EQ(in.flow(), LinkFlow::moved);
    got += in.count();
    if (ready(server.waitable(LinkDirection::output), 0)) return;
  }
  EXPECT_TRUE(ready(server.waitable(LinkDirection::output)));
}

// Nothing listens: the attempt ends, and fails with the system's reason.
TEST(Win32Sockets, ConnectionToNothingIsRefused) {
  Win32Sockets sockets;
  Result<std::unique_ptr<Listener>> listener = sockets.listen("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.why();
  const uint16_t port = (*listener)->name().port;
  listener->reset();
  Result<std::unique_ptr<Connector>> connector = sockets.connector("127.0.0.1", port);
  ASSERT_TRUE(connector);
  Result<std::unique_ptr<StreamSocket>> client = (*connector)->start();
  ASSERT_TRUE(client);
  ASSERT_TRUE(ready((*client)->waitable(LinkDirection::output), 5000));
  Result<bool> made = (*client)->connected();
  ASSERT_FALSE(made);
  EXPECT_NE(made.why(), "");
  EXPECT_FALSE(sockets.listen("256.0.0.1", 0));
}

TcpEnd end(uint8_t last, uint16_t port) {
  TcpEnd e;
  e.address = {127, 0, 0, last};
  e.port = port;
  return e;
}

// The peer's row names its process; a table whose row of the server's own
// end names none names no owner at all.
TEST(PeerProcess, FoundInTheTable) {
  const TcpEnd server = end(1, 6502);
  const TcpEnd peer = end(1, 40000);
  const TcpEnd other = end(1, 40001);
  using Found = PeerProcess::Found;
  struct Case {
    std::vector<TcpRow> rows;
    Found found;
    uint32_t pid;
  };
  const Case cases[] = {
      {{{server, peer, 100}, {peer, server, 200}, {other, server, 300}}, Found::process, 200},
      {{{peer, server, 200}}, Found::process, 200},
      {{{server, peer, 100}, {peer, server, 0}}, Found::no_process, 0},
      {{{server, peer, 100}, {other, server, 300}}, Found::no_socket, 0},
      {{{server, peer, 0}, {peer, server, 0}}, Found::no_owners, 0},
  };
  for (const Case& c : cases) {
    const PeerProcess got = peer_process(c.rows, peer, server);
    EXPECT_EQ(got.found, c.found) << c.rows.size();
    EXPECT_EQ(got.pid, c.pid) << c.rows.size();
  }
  TcpEnd v6 = peer;
  v6.v6 = true;
  EXPECT_EQ(peer_process({{peer, server, 200}}, v6, server).found, Found::no_socket) << "another family";
}

TEST(ProcessOwner, TheServersOwnAndOneThatCannotBeExamined) {
  const PeerOwner own = process_owner(GetCurrentProcessId());
  EXPECT_EQ(own.kind, PeerOwner::Kind::server_user) << own.why;
  EXPECT_EQ(own.id.substr(0, 4), "S-1-");
  const PeerOwner gone = process_owner(0xFFFFFFF0);
  EXPECT_EQ(gone.kind, PeerOwner::Kind::not_found);
  EXPECT_EQ(gone.why.substr(0, 45), "its process (4294967280) cannot be examined (");
}

}  // namespace
