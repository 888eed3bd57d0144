// Sockets on the fake clock of a FakeLine (tests/fake_link_device.h), for
// the socket link's rules (serve/socket_link.h): emulators that connect to
// the listener at set times, each with what it sends and when it closes its
// end, or an emulator that listens from a set time for the server's
// connections. The poller knows when each socket turns ready; the line's
// keyboard and halt serve as the operator.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fake_link_device.h"
#include "host/sockets.h"

constexpr intptr_t LISTENER_TOKEN = 10;
constexpr intptr_t FIRST_SOCKET_TOKEN = 100;

// The emulator's end of one connection.
struct FakePeer {
  int64_t at = 0;  // tcp-listen: when it connects
  SocketName address{"127.0.0.1", 40000};
  PeerOwner owner{PeerOwner::Kind::server_user, "uid 1000", "ann", ""};
  std::deque<FakeLine::Arrival> input;  // what it sends, in order of time
  int64_t closes_at = -1;               // it closes its end, once what it sent is read

  // What became of it.
  int64_t taken_at = -1;  // when the server took it (accepted or connected)
  bool closed = false;    // the server closed its socket
  std::string received;
  int reads = 0;
  int writes = 0;
};

struct FakeNet {
  explicit FakeNet(FakeLine& l) : line(l) {}

  FakeLine& line;
  std::deque<FakePeer> peers;
  SocketName listen_at{"127.0.0.1", 6502};
  // tcp: the emulator listens from listens_from on (-1: never); an attempt
  // takes connect_ms to be made or refused; the host's name has `addresses`.
  int64_t listens_from = -1;
  int64_t connect_ms = 0;
  size_t addresses = 1;
  std::vector<int64_t> starts;  // when each connection attempt began
  int accepts = 0;

  // One socket: a connection taken (peer >= 0) or an attempt under way.
  struct Socket {
    int peer = -1;
    int64_t completes_at = 0;
  };
  std::vector<Socket> sockets;

  int64_t now() const { return line.now; }
  FakePeer* peer_of(size_t socket) { return sockets[socket].peer < 0 ? nullptr : &peers[sockets[socket].peer]; }
  // The next peer that connects and has not been taken, or -1.
  int waiting_peer() const {
    for (size_t i = 0; i < peers.size(); ++i)
      if (peers[i].taken_at < 0 && !peers[i].closed) return static_cast<int>(i);
    return -1;
  }
  size_t take(int peer) {
    peers[peer].taken_at = now();
    sockets.push_back({peer, now()});
    return sockets.size() - 1;
  }
};

class FakeStreamSocket : public StreamSocket {
 public:
  FakeStreamSocket(FakeNet& net, size_t index) : net_(net), index_(index) {}
  ~FakeStreamSocket() override {
    if (FakePeer* peer = net_.peer_of(index_)) peer->closed = true;
  }
  Result<bool> connected() override {
    FakeNet::Socket& s = net_.sockets[index_];
    if (s.peer >= 0) return true;
    if (net_.now() < s.completes_at) return false;
    const int peer = net_.waiting_peer();
    if (net_.listens_from < 0 || s.completes_at < net_.listens_from || peer < 0) return fail("Connection refused");
    s.peer = peer;
    net_.peers[peer].taken_at = net_.now();
    return true;
  }
  LinkIo read(uint8_t* dst, size_t n) override {
    FakePeer& peer = *net_.peer_of(index_);
    ++peer.reads;
    size_t got = 0;
    while (got < n && !peer.input.empty() && peer.input.front().at <= net_.now()) {
      std::string& bytes = peer.input.front().bytes;
      const size_t take = std::min(n - got, bytes.size());
      std::copy_n(bytes.begin(), take, dst + got);
      bytes.erase(0, take);
      got += take;
      if (bytes.empty()) peer.input.pop_front();
    }
    if (got > 0) return LinkIo::moved(got);
    if (peer.closes_at >= 0 && net_.now() >= peer.closes_at) return LinkIo(fail("the other end closed the connection"));
    return {};
  }
  LinkIo write(const uint8_t* src, size_t n) override {
    FakePeer& peer = *net_.peer_of(index_);
    ++peer.writes;
    peer.received.append(reinterpret_cast<const char*>(src), n);
    return LinkIo::moved(n);
  }
  Waitable waitable(LinkDirection direction) override {
    const auto kind = direction == LinkDirection::input ? Waitable::Kind::readable : Waitable::Kind::writable;
    return {kind, FIRST_SOCKET_TOKEN + static_cast<intptr_t>(index_)};
  }

 private:
  FakeNet& net_;
  size_t index_;
};

class FakeListener : public Listener {
 public:
  explicit FakeListener(FakeNet& net) : net_(net) {}
  SocketName name() const override { return net_.listen_at; }
  Result<Accepted> accept() override {
    ++net_.accepts;
    const int peer = net_.waiting_peer();
    if (peer < 0 || net_.peers[peer].at > net_.now()) return Accepted{};
    Accepted got;
    got.socket = std::make_unique<FakeStreamSocket>(net_, net_.take(peer));
    got.peer = net_.peers[peer].address;
    got.owner = net_.peers[peer].owner;
    return got;
  }
  Waitable waitable() override { return {Waitable::Kind::readable, LISTENER_TOKEN}; }

 private:
  FakeNet& net_;
};

class FakeConnector : public Connector {
 public:
  explicit FakeConnector(FakeNet& net) : net_(net) {}
  size_t addresses() const override { return net_.addresses; }
  Result<std::unique_ptr<StreamSocket>> start() override {
    net_.starts.push_back(net_.now());
    net_.sockets.push_back({-1, net_.now() + net_.connect_ms});
    return std::unique_ptr<StreamSocket>(std::make_unique<FakeStreamSocket>(net_, net_.sockets.size() - 1));
  }

 private:
  FakeNet& net_;
};

class FakeSockets : public Sockets {
 public:
  explicit FakeSockets(FakeNet& net) : net_(net) {}
  Result<std::unique_ptr<Listener>> listen(const std::string& address, uint16_t port) override {
    listened = endpoint_text({address, port});
    if (!listen_failure.empty()) return fail(listen_failure);
    return std::unique_ptr<Listener>(std::make_unique<FakeListener>(net_));
  }
  Result<std::unique_ptr<Connector>> connector(const std::string& host, uint16_t port) override {
    connected_to = endpoint_text({host, port});
    return std::unique_ptr<Connector>(std::make_unique<FakeConnector>(net_));
  }

  std::string listen_failure;  // listen fails for this reason
  std::string listened;        // what listen was asked for
  std::string connected_to;    // what connector was asked for

 private:
  FakeNet& net_;
};

// The waits on the sockets, the keyboard and the halt signal.
class FakeNetPoller : public FakePoller {
 public:
  explicit FakeNetPoller(FakeNet& net) : net_(net) {}

 protected:
  int64_t& clock() override { return net_.line.now; }
  int64_t ready_at(const Waitable& w) override {
    if (w.token == KEY_TOKEN || w.token == HALT_TOKEN) return net_.line.halt_at;
    if (w.token == LISTENER_TOKEN) {
      const int peer = net_.waiting_peer();
      return peer < 0 ? -1 : net_.peers[peer].at;
    }
    const size_t index = static_cast<size_t>(w.token - FIRST_SOCKET_TOKEN);
    const FakePeer* peer = net_.peer_of(index);
    if (w.kind == Waitable::Kind::writable) return peer ? 0 : net_.sockets[index].completes_at;
    if (!peer) return -1;
    const int64_t arrival = peer->input.empty() ? -1 : peer->input.front().at;
    if (arrival < 0 || peer->closes_at < 0) return std::max(arrival, peer->closes_at);
    return std::min(arrival, peer->closes_at);
  }
  int64_t next_signal() override { return -1; }
  void take_signal() override {}

 private:
  FakeNet& net_;
};
