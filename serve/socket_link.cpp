#include "serve/socket_link.h"

#include <set>
#include <string>

namespace {

// What the two forms share: the connection being served.
class SocketLink : public LinkDevice {
 public:
  explicit SocketLink(Console& notices) : notices_(notices) {}

  LinkIo peek() override { return {}; }  // only a wait tells
  LinkIo read(uint8_t* dst, size_t n) override { return connection_ ? connection_->read(dst, n) : LinkIo{}; }
  LinkIo write(const uint8_t* src, size_t n) override {
    return connection_ ? connection_->write(src, n) : LinkIo{};
  }
  Armed arm(LinkDirection direction) override {
    if (connection_) return {false, connection_->waitable(direction)};
    return {false, closed_waitable()};
  }
  void discard_output() override {}  // what the system took cannot be taken back
  void close() override { connection_.reset(); }
  LineFormat line_format() override { return {}; }  // no line speed: the indicator keeps a frame
  LineSettings line_settings() override { return {}; }
  bool starts_open() const override { return false; }

 protected:
  // What a closed device watches (see LinkDevice::arm).
  virtual Waitable closed_waitable() = 0;

  Console& notices_;
  std::unique_ptr<StreamSocket> connection_;
};

class ListeningLink final : public SocketLink {
 public:
  ListeningLink(std::unique_ptr<Listener> listener, Console& notices)
      : SocketLink(notices), listener_(std::move(listener)), at_(listener_->name()) {}

  // One waiting connection a call: a refused one is closed unread, and the
  // next is taken at the next wake-up.
  Reopen reopen() override {
    Result<Accepted> got = listener_->accept();
    accept_failed_ = !got;
    if (!got) return Reopen(fail(got.why()));
    if (!got->socket) return {};
    const std::string refusal = peer_refusal(got->peer, got->owner, is_loopback(at_.address));
    if (!refusal.empty()) {
      tell_refusal(*got, refusal);
      return {};
    }
    if (got->owner.kind == PeerOwner::Kind::unrecorded) warn_unrecorded(*got);
    connection_ = std::move(got->socket);
    peer_ = got->peer;
    return Reopen(ReopenOutcome::opened);
  }
  std::string describe() override { return "connected from " + endpoint_text(peer_); }
  std::string describe_start() override {
    return "listening on " + endpoint_text(at_) + ", waiting for the emulator";
  }

 private:
  // After a failed accept the listener may stay ready: the next try waits
  // RETRY_MS instead of spinning.
  Waitable closed_waitable() override { return accept_failed_ ? Waitable{} : listener_->waitable(); }

  // Once for each user (or, for an owner not told, each reason).
  void tell_refusal(const Accepted& got, const std::string& refusal) {
    const std::string key = got.owner.kind == PeerOwner::Kind::not_found ? got.owner.why : got.owner.id;
    if (!told_.insert(key).second) return;
    notices_.print("refused a connection from " + endpoint_text(got.peer) + ": " + refusal +
                   "; only the server's user and root are served\n");
  }

  // Once: the system cannot tell this user's connections from another's.
  void warn_unrecorded(const Accepted& got) {
    if (warned_unrecorded_) return;
    warned_unrecorded_ = true;
    notices_.print("warning: took a connection from " + endpoint_text(got.peer) + " though whose socket it is " +
                   "cannot be told (" + got.owner.why + "): any user of this machine can connect to " +
                   endpoint_text(at_) + "\n");
  }

  std::unique_ptr<Listener> listener_;
  SocketName at_;
  SocketName peer_;
  bool accept_failed_ = false;
  bool warned_unrecorded_ = false;
  std::set<std::string> told_;
};

class ConnectingLink final : public SocketLink {
 public:
  ConnectingLink(std::unique_ptr<Connector> connector, std::string to, Console& notices)
      : SocketLink(notices), connector_(std::move(connector)), to_(std::move(to)) {}

  // Starts an attempt, or sees how the one under way went. An attempt that
  // failed goes on to the host's next address at once; once each of them
  // failed in turn, the next round waits RETRY_MS.
  Reopen reopen() override {
    for (;;) {
      if (!attempt_) {
        Result<std::unique_ptr<StreamSocket>> started = connector_->start();
        if (!started) return not_listening(started.why());
        attempt_ = std::move(*started);
      }
      Result<bool> made = attempt_->connected();
      if (made && !*made) return {};  // under way: its socket is watched
      if (made) {
        connection_ = std::move(attempt_);
        failed_ = 0;
        ever_connected_ = true;
        return Reopen(ReopenOutcome::opened);
      }
      attempt_.reset();
      if (++failed_ >= connector_->addresses()) return not_listening(made.why());
    }
  }
  std::string describe() override { return "connected to " + to_; }
  std::string describe_start() override { return "connecting to " + to_; }

 private:
  Waitable closed_waitable() override { return attempt_ ? attempt_->waitable(LinkDirection::output) : Waitable{}; }

  // Nothing listens (yet): said once before the first connection, for each
  // reason; the console's lost line tells the retries after a loss.
  Reopen not_listening(const std::string& why) {
    failed_ = 0;
    if (!ever_connected_ && told_.insert(why).second)
      notices_.print("waiting for " + to_ + " to listen (" + why + "); trying again every second\n");
    return {};
  }

  std::unique_ptr<Connector> connector_;
  std::string to_;
  std::unique_ptr<StreamSocket> attempt_;  // a connection under way
  size_t failed_ = 0;                       // attempts of this round that failed
  bool ever_connected_ = false;
  std::set<std::string> told_;
};

std::string owner_words(const PeerOwner& owner) {
  return owner.name.empty() ? owner.id : owner.id + ", " + owner.name;
}

}  // namespace

std::string peer_refusal(const SocketName& peer, const PeerOwner& owner, bool listener_loopback) {
  switch (owner.kind) {
    case PeerOwner::Kind::server_user:
    case PeerOwner::Kind::administrator:
    case PeerOwner::Kind::unrecorded:  // warned of once by the listening link
      return {};
    case PeerOwner::Kind::other_user:
      return "its socket is another user's (" + owner_words(owner) + ")";
    case PeerOwner::Kind::not_found:
      break;
  }
  // Only another machine's socket has no owner here, and only a listener
  // that is not on loopback can be reached from one.
  if (!listener_loopback && !is_loopback(peer.address)) return {};
  return "whose socket it is cannot be told (" + owner.why + ")";
}

Result<std::unique_ptr<LinkDevice>> open_socket_link(const LinkForm& form, Sockets& sockets, Console& notices) {
  if (form.kind == LinkForm::Kind::tcp_listen) {
    Result<std::unique_ptr<Listener>> listener = sockets.listen(form.host, form.port);
    if (!listener) return fail(form.name + ": cannot listen on " + endpoint_text({form.host, form.port}) + " (" +
                              listener.why() + ")");
    const SocketName at = (*listener)->name();
    if (!is_loopback(at.address))
      notices.print("warning: listening on " + endpoint_text(at) +
                    ", which is not loopback: anyone who can reach this port can read and write the disk\n");
    return std::unique_ptr<LinkDevice>(std::make_unique<ListeningLink>(std::move(*listener), notices));
  }
  Result<std::unique_ptr<Connector>> connector = sockets.connector(form.host, form.port);
  if (!connector) return fail(form.name + ": cannot find " + form.host + " (" + connector.why() + ")");
  const std::string to = endpoint_text({form.host, form.port});
  return std::unique_ptr<LinkDevice>(std::make_unique<ConnectingLink>(std::move(*connector), to, notices));
}
