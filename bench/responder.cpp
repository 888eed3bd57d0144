// The fastest answer a link device allows: the benchmark's yardstick for the
// server. It opens the device named on its command line raw, reads whatever
// has arrived (a whole request, usually in one read) and answers each
// request with one write, against a plain in-memory disk. No poll, no
// console, no keyboard. Given tcp-listen:PORT instead (0: any), it listens
// on 127.0.0.1, says "responder: listening on 127.0.0.1:PORT" on standard
// error, and answers the first connection the same way, with TCP_NODELAY
// as the server has it.
//
//   R lo hi              -> 129 bytes: the sector, then x of the latest 'W'
//   W lo hi <128> x y    -> 1 byte, 0x00 (y is not checked)
//
// Ends at end of file or a read error (the other side closed).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t SECTOR_SIZE = 128;
constexpr size_t SECTORS = 1024;
constexpr size_t READ_REQUEST = 3;
constexpr size_t WRITE_REQUEST = 133;

uint8_t disk[SECTORS * SECTOR_SIZE];
uint8_t reply[SECTOR_SIZE + 1];

size_t sector_offset(const uint8_t* request) {
  return (static_cast<size_t>(request[1] | request[2] << 8) % SECTORS) * SECTOR_SIZE;
}

// Length of the request that starts with `command`.
size_t request_size(uint8_t command) {
  if (command == 'W') return WRITE_REQUEST;
  return command == 'R' ? READ_REQUEST : 1;
}

// Answers one whole request with one write; false when the write failed.
bool answer(int fd, const uint8_t* request) {
  if (request[0] == 'W') {
    memcpy(disk + sector_offset(request), request + 3, SECTOR_SIZE);
    reply[SECTOR_SIZE] = request[3 + SECTOR_SIZE];  // as the server, in later 'R' replies
    const uint8_t ack = 0;
    return write(fd, &ack, 1) == 1;
  }
  if (request[0] == 'R') {
    memcpy(reply, disk + sector_offset(request), SECTOR_SIZE);
    return write(fd, reply, sizeof reply) == static_cast<ssize_t>(sizeof reply);
  }
  return true;
}

// The first connection to 127.0.0.1:`port`, or -1.
int accept_one(int port) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t size = sizeof at;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    perror("responder: listen");
    return -1;
  }
  fprintf(stderr, "responder: listening on 127.0.0.1:%d\n", ntohs(at.sin_port));
  const int fd = accept(listener, nullptr, nullptr);
  close(listener);
  const int on = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// The device `path`, raw.
int open_device(const char* path) {
  int fd = open(path, O_RDWR | O_NOCTTY);
  if (fd < 0) {
    perror(path);
    return -1;
  }
  termios t{};
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: responder DEVICE | tcp-listen:PORT\n");
    return 2;
  }
  const char* tcp = "tcp-listen:";
  const bool listens = strncmp(argv[1], tcp, strlen(tcp)) == 0;
  const int fd = listens ? accept_one(atoi(argv[1] + strlen(tcp))) : open_device(argv[1]);
  if (fd < 0) return 1;
  // Bytes past a whole request wait in the buffer for the next one.
  uint8_t buf[4 * WRITE_REQUEST];
  size_t have = 0;
  for (;;) {
    ssize_t n = read(fd, buf + have, sizeof buf - have);
    if (n <= 0) return 0;
    have += static_cast<size_t>(n);
    size_t used = 0;
    while (used < have && have - used >= request_size(buf[used])) {
      if (!answer(fd, buf + used)) return 0;
      used += request_size(buf[used]);
    }
    memmove(buf, buf + used, have - used);
    have -= used;
  }
}
