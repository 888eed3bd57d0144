#include "posix/socket_owner.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <string>

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

namespace {

PeerOwner not_found(const std::string& why) {
  PeerOwner owner;
  owner.why = why;
  return owner;
}

#if defined(__linux__)

// The user `uid` as the server's rule tells users apart, with its name.
PeerOwner owner_of(uid_t uid) {
  PeerOwner owner;
  owner.kind = uid == geteuid() ? PeerOwner::Kind::server_user
                                : uid == 0 ? PeerOwner::Kind::administrator : PeerOwner::Kind::other_user;
  owner.id = "uid " + std::to_string(uid);
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
    owner.name = found->pw_name;
  return owner;
}

// One end of a TCP connection as the socket table keys it: an IPv4 address
// mapped into IPv6 is the IPv4 socket it stands for.
struct TableEnd {
  int family = AF_UNSPEC;
  uint32_t address[4] = {};
  uint16_t port = 0;  // in network order, as the table has it
};

TableEnd table_end(const sockaddr_storage& ss) {
  TableEnd end;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    end.family = AF_INET;
    memcpy(end.address, &in.sin_addr, sizeof in.sin_addr);
    end.port = in.sin_port;
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    const bool mapped = IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr);
    end.family = mapped ? AF_INET : AF_INET6;
    memcpy(end.address, mapped ? in6.sin6_addr.s6_addr + 12 : in6.sin6_addr.s6_addr, mapped ? 4 : 16);
    end.port = in6.sin6_port;
  }
  return end;
}

// Asks the kernel for the one socket whose own end is `peer` and whose other
// end is `local`. -1 with errno set when there is none or the ask failed.
int64_t table_uid(int fd, const TableEnd& peer, const TableEnd& local) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = static_cast<uint8_t>(peer.family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  ask.request.id.idiag_sport = peer.port;
  ask.request.id.idiag_dport = local.port;
  memcpy(ask.request.id.idiag_src, peer.address, sizeof peer.address);
  memcpy(ask.request.id.idiag_dst, local.address, sizeof local.address);
  ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return -1;
  // The kernel answers before sendto returns: nothing to wait for.
  alignas(nlmsghdr) char reply[4096];
  const ssize_t n = recv(fd, reply, sizeof reply, MSG_DONTWAIT);
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr)) || header->nlmsg_len > static_cast<size_t>(n)) return -1;
  if (header->nlmsg_type == NLMSG_ERROR && header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
    errno = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
    return -1;
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    errno = EPROTO;
    return -1;
  }
  return static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
}

#endif

}  // namespace

PeerOwner socket_owner(const sockaddr_storage& peer, const sockaddr_storage& local) {
#if defined(__linux__)
  const TableEnd peer_end = table_end(peer);
  const TableEnd local_end = table_end(local);
  if (peer_end.family == AF_UNSPEC || peer_end.family != local_end.family) return not_found("not a TCP address");
  const int fd = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_SOCK_DIAG);
  if (fd < 0) return not_found(std::string("the socket table cannot be read: ") + strerror(errno));
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  const int64_t uid = table_uid(fd, peer_end, local_end);
  const int error = errno;
  close(fd);
  if (uid >= 0) return owner_of(static_cast<uid_t>(uid));
  if (error == ENOENT) return not_found("no socket of this machine has that address");
  return not_found(std::string("the socket table cannot be read: ") + strerror(error));
#else
  (void)peer;
  (void)local;
  return not_found("this system does not tell who owns a socket");
#endif
}
