#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "win32/sockets.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "win32/error_text.h"
#include "win32/poller.h"
#include "win32/socket_owner.h"

namespace {

// Connections waiting to be taken: one is served at a time, so a few are
// plenty.
constexpr int BACKLOG = 4;
constexpr long STREAM_EVENTS = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;

LinkIo moved(int count) { return LinkIo::moved(static_cast<size_t>(count)); }
LinkIo failed(std::string why) { return LinkIo(fail(std::move(why))); }

std::string socket_error(int code) { return error_text(static_cast<DWORD>(code)); }

// Winsock, started once for the process and never stopped: its sockets
// live until the process ends. The failure's reason, or "".
const std::string& winsock_failure() {
  static const std::string failure = [] {
    WSADATA data;
    const int status = WSAStartup(MAKEWORD(2, 2), &data);
    return status == 0 ? std::string() : "Winsock cannot start (" + socket_error(status) + ")";
  }();
  return failure;
}

// A reply leaves at once, and a peer that vanished is noticed one day.
void set_stream_options(SOCKET s) {
  const BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
}

SocketName name_of(const sockaddr_storage& ss) {
  char host[NI_MAXHOST] = "";
  char service[NI_MAXSERV] = "";
  getnameinfo(reinterpret_cast<const sockaddr*>(&ss), sizeof ss, host, sizeof host, service, sizeof service,
              NI_NUMERICHOST | NI_NUMERICSERV);
  return {host, static_cast<uint16_t>(std::atoi(service))};
}

// An address as the system's TCP table keys it: an IPv4 address mapped into
// IPv6 is the IPv4 socket it stands for.
TcpEnd table_end(const sockaddr_storage& ss) {
  TcpEnd end;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    std::memcpy(end.address.data(), &in.sin_addr, 4);
    end.port = ntohs(in.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    const bool mapped = IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr);
    end.v6 = !mapped;
    std::memcpy(end.address.data(), in6.sin6_addr.s6_addr + (mapped ? 12 : 0), mapped ? 4 : 16);
    end.port = ntohs(in6.sin6_port);
  }
  return end;
}

// A socket with its event, and the network events Winsock recorded for it
// that are not yet acted on.
class EventSocket {
 public:
  EventSocket(SOCKET s, WSAEVENT event) : socket_(s), event_(event) {}
  ~EventSocket() {
    closesocket(socket_);
    WSACloseEvent(event_);
  }
  EventSocket(const EventSocket&) = delete;
  EventSocket& operator=(const EventSocket&) = delete;

  SOCKET handle() const { return socket_; }

  // Takes in what Winsock recorded since the last look, resetting the event.
  void gather() {
    WSANETWORKEVENTS found{};
    if (WSAEnumNetworkEvents(socket_, event_, &found) != 0) return;
    seen_ |= found.lNetworkEvents;
    if (found.lNetworkEvents & FD_CONNECT) connect_error_ = found.iErrorCode[FD_CONNECT_BIT];
    if (found.lNetworkEvents & FD_CLOSE) close_error_ = found.iErrorCode[FD_CLOSE_BIT];
  }
  bool seen(long events) const { return (seen_ & events) != 0; }
  void acted_on(long events) { seen_ &= ~events; }
  int connect_error() const { return connect_error_; }
  int close_error() const { return close_error_; }

  // The event to wait on; signalled at once when `ready`.
  Waitable waitable(bool ready) {
    if (ready) WSASetEvent(event_);
    return handle_waitable(event_);
  }

 private:
  SOCKET socket_;
  WSAEVENT event_;
  long seen_ = 0;
  int connect_error_ = 0;
  int close_error_ = 0;
};

// A socket watched for `events` through an event of its own, which also
// makes it non-blocking; a failure, the socket closed, when it cannot be.
Result<std::unique_ptr<EventSocket>> watched(SOCKET s, long events) {
  WSAEVENT event = WSACreateEvent();
  if (event == WSA_INVALID_EVENT) {
    const int code = WSAGetLastError();
    closesocket(s);
    return fail(socket_error(code));
  }
  auto socket = std::make_unique<EventSocket>(s, event);
  if (WSAEventSelect(s, event, events) != 0) return fail(socket_error(WSAGetLastError()));
  return socket;
}

class Win32StreamSocket final : public StreamSocket {
 public:
  // `made`: an accepted connection; `error`: a connect that failed at once.
  Win32StreamSocket(std::unique_ptr<EventSocket> socket, bool made, int error = 0)
      : socket_(std::move(socket)), made_(made), error_(error) {}

  Result<bool> connected() override {
    if (error_ != 0) return fail(socket_error(error_));
    if (made_) return true;
    socket_->gather();
    if (!socket_->seen(FD_CONNECT)) return false;
    socket_->acted_on(FD_CONNECT);
    error_ = socket_->connect_error();
    if (error_ != 0) return fail(socket_error(error_));
    made_ = true;
    return true;
  }

  // recv asks Winsock to record FD_READ again while bytes are left.
  LinkIo read(uint8_t* dst, size_t n) override {
    socket_->gather();
    const int r =
        recv(socket_->handle(), reinterpret_cast<char*>(dst), static_cast<int>(std::min<size_t>(n, INT_MAX)), 0);
    socket_->acted_on(FD_READ);
    if (r > 0) return moved(r);
    if (r == 0) return failed(CLOSED);
    const int code = WSAGetLastError();
    if (code != WSAEWOULDBLOCK) return failed(socket_error(code));
    if (!socket_->seen(FD_CLOSE)) return {};
    return failed(socket_->close_error() == 0 ? CLOSED : socket_error(socket_->close_error()));
  }

  // A send that takes nothing has Winsock record FD_WRITE once there is room.
  LinkIo write(const uint8_t* src, size_t n) override {
    socket_->gather();
    const int w =
        send(socket_->handle(), reinterpret_cast<const char*>(src), static_cast<int>(std::min<size_t>(n, INT_MAX)), 0);
    if (w > 0) return moved(w);
    const int code = w == 0 ? 0 : WSAGetLastError();
    if (code != WSAEWOULDBLOCK) return failed(w == 0 ? "nothing written" : socket_error(code));
    socket_->acted_on(FD_WRITE);
    return {};
  }

  // Input: bytes or the end of the stream. Output: room, or for an attempt
  // under way its outcome. A peer's FD_CLOSE leaves room to write as it
  // was: a peer that only stopped sending still takes bytes.
  Waitable waitable(LinkDirection direction) override {
    socket_->gather();
    const long ready = direction == LinkDirection::input ? FD_READ | FD_CLOSE : made_ ? FD_WRITE : FD_CONNECT;
    return socket_->waitable(error_ != 0 || socket_->seen(ready));
  }

 private:
  static constexpr const char* CLOSED = "the other end closed the connection";

  std::unique_ptr<EventSocket> socket_;
  bool made_;
  int error_;
};

class Win32Listener final : public Listener {
 public:
  explicit Win32Listener(std::unique_ptr<EventSocket> socket) : socket_(std::move(socket)) {}

  SocketName name() const override {
    sockaddr_storage local{};
    int size = sizeof local;
    getsockname(socket_->handle(), reinterpret_cast<sockaddr*>(&local), &size);
    return name_of(local);
  }

  // accept asks Winsock to record FD_ACCEPT again while connections wait.
  Result<Accepted> accept() override {
    socket_->gather();
    sockaddr_storage peer{};
    int size = sizeof peer;
    const SOCKET s = ::accept(socket_->handle(), reinterpret_cast<sockaddr*>(&peer), &size);
    if (s == INVALID_SOCKET) {
      // Nothing waits, or the one that waited went away before it was taken.
      const int code = WSAGetLastError();
      if (code == WSAEWOULDBLOCK || code == WSAECONNRESET) return Accepted{};
      return fail(socket_error(code));
    }
    // The accepted socket shares the listener's event until it has its own.
    Result<std::unique_ptr<EventSocket>> stream = watched(s, STREAM_EVENTS);
    if (!stream) return fail(stream.why());
    set_stream_options(s);
    sockaddr_storage local{};
    int local_size = sizeof local;
    getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_size);
    Accepted got;
    got.socket = std::make_unique<Win32StreamSocket>(std::move(*stream), true);
    got.peer = name_of(peer);
    got.owner = tcp_peer_owner(table_end(peer), table_end(local));
    return got;
  }

  Waitable waitable() override { return socket_->waitable(false); }

 private:
  std::unique_ptr<EventSocket> socket_;
};

// An address getaddrinfo found, kept for the connections to it.
struct Address {
  sockaddr_storage storage{};
  int size = 0;
};

class Win32Connector final : public Connector {
 public:
  explicit Win32Connector(std::vector<Address> addresses) : addresses_(std::move(addresses)) {}

  size_t addresses() const override { return addresses_.size(); }

  Result<std::unique_ptr<StreamSocket>> start() override {
    const Address& to = addresses_[next_];
    next_ = (next_ + 1) % addresses_.size();
    const SOCKET s = socket(to.storage.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return fail(socket_error(WSAGetLastError()));
    Result<std::unique_ptr<EventSocket>> stream = watched(s, STREAM_EVENTS);
    if (!stream) return fail(stream.why());
    set_stream_options(s);
    int error = 0;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to.storage), to.size) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK)
      error = WSAGetLastError();
    return std::unique_ptr<StreamSocket>(std::make_unique<Win32StreamSocket>(std::move(*stream), false, error));
  }

 private:
  std::vector<Address> addresses_;
  size_t next_ = 0;
};

// The addresses of `host` for a stream socket to `port`, or why there are none.
Result<std::vector<Address>> addresses_of(const std::string& host, uint16_t port, int flags) {
  if (!winsock_failure().empty()) return fail(winsock_failure());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (status != 0) return fail(socket_error(status));
  std::vector<Address> addresses;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.size = static_cast<int>(a->ai_addrlen);
    addresses.push_back(address);
  }
  freeaddrinfo(found);
  if (addresses.empty()) return fail("no address");
  return addresses;
}

// A listening socket on `at`, or the reason there is none.
Result<std::unique_ptr<Listener>> listen_on(const Address& at) {
  const SOCKET s = socket(at.storage.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return fail(socket_error(WSAGetLastError()));
  const BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  if (bind(s, reinterpret_cast<const sockaddr*>(&at.storage), at.size) != 0 || ::listen(s, BACKLOG) != 0) {
    const int code = WSAGetLastError();
    closesocket(s);
    return fail(socket_error(code));
  }
  Result<std::unique_ptr<EventSocket>> listener = watched(s, FD_ACCEPT);
  if (!listener) return fail(listener.why());
  return std::unique_ptr<Listener>(std::make_unique<Win32Listener>(std::move(*listener)));
}

}  // namespace

Result<std::unique_ptr<Listener>> Win32Sockets::listen(const std::string& address, uint16_t port) {
  Result<std::vector<Address>> found = addresses_of(address, port, AI_PASSIVE);
  if (!found) return fail(found.why());
  std::string why;
  for (const Address& at : *found) {
    Result<std::unique_ptr<Listener>> listener = listen_on(at);
    if (listener) return listener;
    why = listener.why();
  }
  return fail(why);
}

Result<std::unique_ptr<Connector>> Win32Sockets::connector(const std::string& host, uint16_t port) {
  Result<std::vector<Address>> found = addresses_of(host, port, 0);
  if (!found) return fail(found.why());
  return std::unique_ptr<Connector>(std::make_unique<Win32Connector>(std::move(*found)));
}
