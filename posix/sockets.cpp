/*
 * Makes TCP listeners and outgoing connections over POSIX sockets that never block, each owning
 * its descriptor and closing it when destroyed. Listening and connecting both start by resolving a
 * name into copied addresses: a listener binds the first one that works, a connector goes through
 * them in turn, one for each start. A started connection may still be under way, so connected()
 * must report true before bytes are moved. Reads and writes return an empty result when the kernel
 * has nothing to give or no room, and the caller then waits on the matching waitable. Failures
 * carry the system's reason as text.
 */
#include "posix/sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "posix/poller.h"
#include "posix/socket_owner.h"

namespace {

// Connections waiting to be taken: one is served at a time, so a few are
// plenty.
constexpr int BACKLOG = 4;

// The count must be above zero, since a negative one would turn into a huge size_t.
LinkIo moved(ssize_t count) { return LinkIo::moved(static_cast<size_t>(count)); }
LinkIo failed(const char* why) { return LinkIo(fail(why)); }

// SOCK_NONBLOCK and SOCK_CLOEXEC are newer than POSIX.1-2008.
bool make_non_blocking(int fd) {
  // The flags already set are read first so that O_NONBLOCK is added to them. The && stops at the
  // first call that fails, which leaves its errno for the caller.
  return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}

// A reply leaves at once, and a peer that vanished is noticed one day.
void set_stream_options(int fd) {
  const int on = 1;
  // Without it the kernel may hold a small write back until earlier bytes are acknowledged.
  // Neither option's result is checked: the connection works without them.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

// Turns a socket address into printable text and a port in host order. Port 5000 is stored as
// bytes 0x13 0x88, which a little-endian machine would read as 34835 without ntohs. A family other
// than IPv4 or IPv6 leaves the text empty.
SocketName name_of(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = "";
  SocketName name;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    name.port = ntohs(in.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    name.port = ntohs(in6.sin6_port);
  }
  name.address = text;
  return name;
}

class PosixStreamSocket final : public StreamSocket {
 public:
  // `error`: a connect that failed at once, told by connected().
  explicit PosixStreamSocket(int fd, int error = 0) : fd_(fd), error_(error) {}
  ~PosixStreamSocket() override { ::close(fd_); }

  // Three answers: true once there is a peer, false while the connect is still under way, a
  // failure when it ended. SO_ERROR has to be asked first, because getpeername gives only ENOTCONN
  // for a refused connect, which would look like one still pending. Reading SO_ERROR also clears
  // it, so a failure is told by that call once.
  Result<bool> connected() override {
    int error = error_;
    socklen_t length = sizeof error;
    if (error == 0 && getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return fail(strerror(error));
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &size) == 0) return true;
    if (errno == ENOTCONN) return false;
    return fail(strerror(errno));
  }

  // An empty result means no bytes yet; the peer's orderly close is a failure, so the two can't be
  // confused. n must be above zero, as recv also returns 0 for an empty buffer.
  LinkIo read(uint8_t* dst, size_t n) override {
    for (;;) {
      const ssize_t r = recv(fd_, dst, n, 0);
      if (r > 0) return moved(r);
      if (r == 0) return failed("the other end closed the connection");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return failed(strerror(errno));
    }
  }

  LinkIo write(const uint8_t* src, size_t n) override {
    for (;;) {
      // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE. Fewer
      // than n bytes may be taken, and the caller sends the rest.
      const ssize_t w = send(fd_, src, n, MSG_NOSIGNAL);
      if (w > 0) return moved(w);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
      return failed(w == 0 ? "nothing written" : strerror(errno));
    }
  }

  // Waiting for output also serves a pending connect: the socket turns writable when it succeeds
  // or fails.
  Waitable waitable(LinkDirection direction) override {
    return fd_waitable(fd_, direction == LinkDirection::input ? Waitable::Kind::readable : Waitable::Kind::writable);
  }

 private:
  int fd_;
  int error_;
};

class PosixListener final : public Listener {
 public:
  explicit PosixListener(int fd) : fd_(fd) {}
  ~PosixListener() override { ::close(fd_); }

  // Asks the kernel rather than keeping the requested address, so a listener bound to port 0
  // reports the port it was really given.
  SocketName name() const override {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    return name_of(local);
  }

  Result<Accepted> accept() override {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int fd = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &size);
    if (fd < 0) {
      // Nothing waits, or the one that waited went away before it was taken.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return Accepted{};
      return fail(strerror(errno));
    }
    Accepted got;
    // The socket object takes the descriptor before anything can fail, so the return below closes
    // it.
    got.socket = std::make_unique<PosixStreamSocket>(fd);
    if (!make_non_blocking(fd)) return fail(strerror(errno));
    set_stream_options(fd);
    sockaddr_storage local{};
    socklen_t local_size = sizeof local;
    // The connection's own local address, not the listener's, which may be a wildcard:
    // socket_owner looks the peer up by the exact two ends.
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size);
    got.peer = name_of(peer);
    got.owner = socket_owner(peer, local);
    return got;
  }

  Waitable waitable() override { return fd_waitable(fd_, Waitable::Kind::readable); }

 private:
  int fd_;
};

// An address getaddrinfo found, kept for the connections to it.
struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

// Needs at least one address, because start() indexes the list and divides by its size;
// addresses_of fails rather than return an empty one.
class PosixConnector final : public Connector {
 public:
  explicit PosixConnector(std::vector<Address> addresses) : addresses_(std::move(addresses)) {}

  size_t addresses() const override { return addresses_.size(); }

  Result<std::unique_ptr<StreamSocket>> start() override {
    const Address& to = addresses_[next_];
    // Moves on before the attempt, so a failure leads to the next address: with two, the starts
    // use 0, 1, 0 and so on.
    next_ = (next_ + 1) % addresses_.size();
    const int fd = socket(to.storage.ss_family, SOCK_STREAM, 0);
    if (fd < 0) return fail(strerror(errno));
    if (!make_non_blocking(fd)) {
      // close may change errno, so the reason is saved first.
      const int error = errno;
      ::close(fd);
      return fail(strerror(error));
    }
    set_stream_options(fd);
    int error = 0;
    // EINPROGRESS and EINTR both leave the connect running in the background. Any other error is
    // handed to the socket, and connected() reports it like a late refusal.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.storage), to.size) != 0 && errno != EINPROGRESS &&
        errno != EINTR)
      error = errno;
    return std::unique_ptr<StreamSocket>(std::make_unique<PosixStreamSocket>(fd, error));
  }

 private:
  std::vector<Address> addresses_;
  size_t next_ = 0;
};

// The addresses of `host` for a stream socket to `port`, or why there are none.
Result<std::vector<Address>> addresses_of(const std::string& host, uint16_t port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or the resolver could list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  // EAI_SYSTEM only says that the cause is in errno; the other codes have their own text.
  if (status != 0) return fail(status == EAI_SYSTEM ? strerror(errno) : gai_strerror(status));
  std::vector<Address> addresses;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    // An address larger than the storage would overrun it in the copy below.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address address;
    memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.size = a->ai_addrlen;
    addresses.push_back(address);
  }
  freeaddrinfo(found);
  if (addresses.empty()) return fail("no address");
  return addresses;
}

// A listening socket on `at`, or -1 with errno set.
int listen_on(const Address& at) {
  const int fd = socket(at.storage.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (make_non_blocking(fd) && bind(fd, reinterpret_cast<const sockaddr*>(&at.storage), at.size) == 0 &&
      ::listen(fd, BACKLOG) == 0)
    return fd;
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

}  // namespace

// Listens on one address only, the first that can be bound. If none can, the reason given is that
// of the last one tried.
Result<std::unique_ptr<Listener>> PosixSockets::listen(const std::string& address, uint16_t port) {
  Result<std::vector<Address>> found = addresses_of(address, port, AI_PASSIVE);
  if (!found) return fail(found.why());
  std::string why;
  for (const Address& at : *found) {
    const int fd = listen_on(at);
    if (fd >= 0) return std::unique_ptr<Listener>(std::make_unique<PosixListener>(fd));
    why = strerror(errno);
  }
  return fail(why);
}

Result<std::unique_ptr<Connector>> PosixSockets::connector(const std::string& host, uint16_t port) {
  Result<std::vector<Address>> found = addresses_of(host, port, 0);
  if (!found) return fail(found.why());
  return std::unique_ptr<Connector>(std::make_unique<PosixConnector>(std::move(*found)));
}
