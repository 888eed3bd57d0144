/*
 * Runs the link device of each form inside a LinkSession, with scripted peers on a fake clock, and
 * compares what the peers received, what was printed and when attempts were made. A test first
 * scripts `net`, then calls open(), which hands the device to the session, then serve_until(),
 * which plays the service loop until the halt key. The device's own notices end up in `notices`
 * and the session's lines in `console`, so each can be compared whole. The refusal rule and the
 * listen failure are tested by direct calls, without a session.
 */
#include "serve/socket_link.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_sockets.h"
#include "fakes.h"
#include "serve/link_session.h"

namespace {

// The length is given because the literal holds a zero byte: built from the pointer alone, the
// string would end after two bytes.
const std::string READ_1 = std::string("R\x01\x00", 3);
const std::string READ_2 = std::string("R\x02\x00", 3);
// Each 'R' gets this same answer, so a peer whose `received` equals REPLY had exactly one request
// answered and nothing else sent to it.
const std::string REPLY(129, 'r');

std::string up(const std::string& name, const std::string& words) { return "\nLink is up (" + name + ": " + words + ").\n"; }
std::string back(const std::string& name, const std::string& words) {
  return "\nLink is back (" + name + ": " + words + ").\n";
}
// `tail` is where the two forms differ: WAITING for a listening link, RETRYING for a connecting
// one.
std::string lost(const std::string& name, const std::string& tail) {
  return "\nLink lost (" + name + ": the other end closed the connection). The disk is kept; Ctrl-D writes back. " +
         tail + "\n";
}
const char* WAITING = "Waiting for a new connection...";
const char* RETRYING = "Retrying every second...";

// Times are points on the fake clock, not delays from the connection: peer(100, 40000, {{150,
// READ_1}}, 400) comes at 100, sends at 150 and closes at 400.
FakePeer peer(int64_t at, uint16_t port, std::deque<FakeLine::Arrival> input = {}, int64_t closes_at = -1) {
  FakePeer p;
  p.at = at;
  p.address.port = port;
  p.input = std::move(input);
  p.closes_at = closes_at;
  return p;
}

// peer_refusal() words another user's refusal from `id` and `name`, and that of an owner not found
// from `why`, so a test fills in only what its kind uses.
PeerOwner owner(PeerOwner::Kind kind, const char* id = "", const char* name = "", const char* why = "") {
  return {kind, id, name, why};
}

// The order of the members matters: `line` and `net` come before the fakes built on them, and
// `session` comes after the keyboard, console, poller and notices it or its device refers to, so
// it is destroyed before them.
class SocketLinkTest : public testing::Test {
 protected:
  // A tcp-listen form listens during this call, so listener settings in `net` must be made before
  // it; a tcp form starts no attempt until the session first waits.
  void open(const std::string& name) {
    name_ = name;
    Result<LinkForm> form = link_form(name);
    ASSERT_TRUE(form) << form.why();
    Result<std::unique_ptr<LinkDevice>> device = open_socket_link(*form, sockets, notices);
    ASSERT_TRUE(device) << device.why();
    session = std::make_unique<LinkSession>(name, std::move(*device), keyboard, console, poller);
  }

  // Serves as the service loop does, each 'R' and 'W' answered with one
  // write, until the operator halts at `halt_at`.
  void serve_until(int64_t halt_at) {
    // The halt key is the loop's only exit, so its time is set before the first poll.
    line.halt_at = halt_at;
    for (;;) {
      if (keyboard.halt_key_poll()) return;
      if (!session->link_ready()) {
        session->wait_for_input();
        continue;
      }
      uint8_t command = 0;
      uint8_t request[132];
      if (session->link_getc(command) != LinkRead::complete) continue;
      // A byte that is neither 'W' nor 'R' is dropped unanswered, and a request cut short fails
      // the second half of the condition, so no answer goes out for it either.
      if (command == 'W' && session->link_read(request, sizeof request) == LinkRead::complete) session->link_putc(0);
      if (command == 'R' && session->link_read(request, 2) == LinkRead::complete)
        session->link_write(reinterpret_cast<const uint8_t*>(REPLY.data()), REPLY.size());
    }
  }

  // A negative timeout is a wait without end. Zero counts as timed too, so repeated polling would
  // be caught as well as a timer.
  bool any_timed_wait() const {
    for (const FakePoller::Call& call : poller.calls)
      if (call.timeout_ms >= 0) return true;
    return false;
  }

  FakeLine line;
  FakeNet net{line};
  FakeSockets sockets{net};
  FakeConsole notices;
  FakeConsole console;
  FakeHaltKeyboard keyboard{line};
  FakeNetPoller poller{net};
  std::unique_ptr<LinkSession> session;
  std::string name_;
};

// One connection at a time: a second one waits, untouched, until the first
// ends, and is then served from its own first byte. No wait has a timer.
TEST_F(SocketLinkTest, ListenerServesOneConnectionAtATime) {
  // The second peer comes at 200 and sends at 250, both while the first is served until 400; its
  // three bytes are thus all there when it is taken.
  net.peers = {peer(100, 40000, {{150, READ_1}}, 400), peer(200, 40001, {{250, READ_2}})};
  open("tcp-listen:6502");
  EXPECT_EQ(sockets.listened, "127.0.0.1:6502");
  EXPECT_EQ(session->start_words(), "listening on 127.0.0.1:6502, waiting for the emulator");
  serve_until(1000);
  EXPECT_EQ(net.peers[0].received, REPLY);
  EXPECT_EQ(net.peers[0].writes, 1) << "the reply in one write";
  EXPECT_EQ(net.peers[1].taken_at, 400) << "taken once the first ended";
  EXPECT_EQ(net.peers[1].received, REPLY);
  EXPECT_EQ(net.peers[1].reads, 1) << "its request, there whole, in one read";
  EXPECT_EQ(console.out, up(name_, "connected from 127.0.0.1:40000") + lost(name_, WAITING) +
                             back(name_, "connected from 127.0.0.1:40001"));
  EXPECT_FALSE(any_timed_wait());
  EXPECT_EQ(notices.out, "");
}

// A request the drop cut short is never completed with the next
// connection's bytes: that connection's first byte is a command of its own.
TEST_F(SocketLinkTest, NextConnectionStartsClean) {
  // The first peer gives 2 + 60 = 62 of the 132 bytes that follow a 'W'. The second begins with 70
  // more, just enough to complete it if bytes outlived the loss, and an acknowledging 0 would then
  // precede REPLY.
  net.peers = {peer(0, 40000, {{10, std::string("W\x05\x00", 3) + std::string(60, 'w')}}, 20),
               peer(500, 40001, {{510, std::string(70, 'w') + READ_1}})};
  open("tcp-listen:6502");
  serve_until(1000);
  EXPECT_EQ(net.peers[0].received, "");
  EXPECT_EQ(net.peers[1].received, REPLY) << "no 'W' acknowledged: 'w' is no command; its own 'R' is served";
}

// Another user's socket is closed unread, and said once per user; the
// server's own connection is then served.
TEST_F(SocketLinkTest, OtherUsersAreRefusedAndToldOncePerUser) {
  net.peers = {peer(100, 40000, {{100, READ_1}}), peer(200, 40001, {{200, READ_1}}),
               peer(300, 40002, {{300, READ_1}}), peer(400, 40003, {{400, READ_1}}),
               peer(500, 40004, {{500, READ_2}})};
  // tell_refusal() remembers the owner's id, so the peer at port 40001 is closed without a line of
  // its own.
  net.peers[0].owner = net.peers[1].owner = owner(PeerOwner::Kind::other_user, "uid 65534", "nobody");
  net.peers[2].owner = owner(PeerOwner::Kind::other_user, "uid 1001", "");
  // An owner not found has no id here; the reason serves as the key instead.
  net.peers[3].owner = owner(PeerOwner::Kind::not_found, "", "", "its socket is gone");
  net.peers[4].owner = owner(PeerOwner::Kind::administrator, "uid 0", "root");
  open("tcp-listen:6502");
  serve_until(1000);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(net.peers[i].closed) << i;
    EXPECT_EQ(net.peers[i].reads + net.peers[i].writes, 0) << i;
  }
  EXPECT_EQ(notices.out,
            "refused a connection from 127.0.0.1:40000: its socket is another user's (uid 65534, nobody); only the "
            "server's user and root are served\n"
            "refused a connection from 127.0.0.1:40002: its socket is another user's (uid 1001); only the "
            "server's user and root are served\n"
            "refused a connection from 127.0.0.1:40003: whose socket it is cannot be told (its socket is gone); "
            "only the server's user and root are served\n");
  EXPECT_EQ(net.peers[4].received, REPLY);
  // A refused socket never opens the device, so the first one taken is "up", not "back", and no
  // loss is printed before it.
  EXPECT_EQ(console.out, up(name_, "connected from 127.0.0.1:40004"));
}

// A system that records no socket's owner (wine): connections are taken,
// and standard error warns of it once, not at each connection.
TEST_F(SocketLinkTest, UnrecordedOwnersAreTakenWithOneWarning) {
  net.peers = {peer(100, 40000, {{150, READ_1}}, 300), peer(400, 40001, {{450, READ_2}})};
  // The flag that keeps the warning single belongs to the device, which outlives the first
  // connection.
  for (FakePeer& p : net.peers) p.owner = owner(PeerOwner::Kind::unrecorded, "", "", "no owner in the socket table");
  open("tcp-listen:6502");
  serve_until(1000);
  EXPECT_EQ(net.peers[0].received, REPLY);
  EXPECT_EQ(net.peers[1].received, REPLY);
  EXPECT_EQ(notices.out, "warning: took a connection from 127.0.0.1:40000 though whose socket it is cannot be told "
                         "(no owner in the socket table): any user of this machine can connect to 127.0.0.1:6502\n");
  EXPECT_EQ(console.out, up(name_, "connected from 127.0.0.1:40000") + lost(name_, WAITING) +
                             back(name_, "connected from 127.0.0.1:40001"));
}

// An owner not found is taken only when peer and listener are both beyond loopback; the four
// `unknown` cases go through each pairing. For the other kinds the place makes no difference.
TEST(PeerRefusal, OwnersAndPlaces) {
  const SocketName local{"127.0.0.1", 40000};
  const SocketName remote{"192.0.2.7", 40000};
  const PeerOwner nobody = owner(PeerOwner::Kind::other_user, "uid 65534", "nobody");
  const PeerOwner unknown = owner(PeerOwner::Kind::not_found, "", "", "no socket of this machine has it");
  EXPECT_EQ(peer_refusal(local, owner(PeerOwner::Kind::server_user), true), "");
  EXPECT_EQ(peer_refusal(local, owner(PeerOwner::Kind::administrator), true), "");
  EXPECT_NE(peer_refusal(local, nobody, true), "");
  EXPECT_NE(peer_refusal(local, nobody, false), "") << "a local user's socket, whatever the listener";
  EXPECT_NE(peer_refusal(local, unknown, true), "");
  EXPECT_NE(peer_refusal(local, unknown, false), "") << "a loopback peer must be told";
  EXPECT_NE(peer_refusal(remote, unknown, true), "");
  EXPECT_EQ(peer_refusal(remote, unknown, false), "") << "another machine, on a listener that was warned of";
  EXPECT_EQ(peer_refusal(local, owner(PeerOwner::Kind::unrecorded, "", "", "no owners"), true), "")
      << "no socket's owner can ever be told: taken, with a warning";
}

TEST_F(SocketLinkTest, ListenerBeyondLoopbackIsWarnedOf) {
  // The warning goes by the address the listener reports, not the one in the form.
  net.listen_at = {"0.0.0.0", 6502};
  open("tcp-listen:0.0.0.0:6502");
  EXPECT_EQ(notices.out, "warning: listening on 0.0.0.0:6502, which is not loopback: anyone who can reach this "
                         "port can read and write the disk\n");
}

TEST_F(SocketLinkTest, ListenFailureNamesTheLink) {
  sockets.listen_failure = "Address already in use";
  // open() asserts success, so the failure is provoked by a direct call. With no listener to ask,
  // the message takes its address from the form.
  Result<std::unique_ptr<LinkDevice>> device = open_socket_link(*link_form("tcp-listen:6502"), sockets, notices);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.why(), "tcp-listen:6502: cannot listen on 127.0.0.1:6502 (Address already in use)");
}

// tcp: nothing listens yet: said once, a new attempt every second; the
// connection comes within a second of the emulator listening, and after a
// drop the server connects again, the console telling it.
TEST_F(SocketLinkTest, ConnectorWaitsForTheListenerAndReconnects) {
  net.listens_from = 2500;
  net.peers = {peer(0, 6502, {{3100, READ_1}}, 3500), peer(0, 6502, {{4600, READ_2}})};
  open("tcp:127.0.0.1:6502");
  EXPECT_EQ(session->start_words(), "connecting to 127.0.0.1:6502");
  serve_until(5000);
  // Attempts at 0, 1000 and 2000 come before listening starts at 2500; the one at 3000 connects.
  // The loss at 3500 is followed by a full retry wait, hence 4500.
  EXPECT_EQ(net.starts, (std::vector<int64_t>{0, 1000, 2000, 3000, 4500}));
  // Three refusals share one reason and print one line; after the first connection the device says
  // no more about retries.
  EXPECT_EQ(notices.out, "waiting for 127.0.0.1:6502 to listen (Connection refused); trying again every second\n");
  EXPECT_EQ(net.peers[0].received, REPLY);
  EXPECT_EQ(net.peers[1].received, REPLY);
  EXPECT_EQ(console.out, up(name_, "connected to 127.0.0.1:6502") + lost(name_, RETRYING) +
                             back(name_, "connected to 127.0.0.1:6502"));
}

// An attempt under way is waited on (its socket's readiness), not polled; a
// host name with two addresses tries both in each round, once.
TEST_F(SocketLinkTest, ConnectorWaitsOnAnAttemptUnderWay) {
  net.connect_ms = 300;
  // With two addresses a round ends at the second failure: 0 + 300 + 300 = 600. The retry wait of
  // 1000 then puts the next start at 1600, past the 1500 when listening begins.
  net.addresses = 2;
  net.listens_from = 1500;
  net.peers = {peer(0, 6502)};
  open("tcp:localhost:6502");
  serve_until(3000);
  // 0: both refused at 300 and 600; 1600: the first made at 1900.
  EXPECT_EQ(net.starts, (std::vector<int64_t>{0, 300, 1600}));
  EXPECT_EQ(net.peers[0].taken_at, 1900);
}

}  // namespace
