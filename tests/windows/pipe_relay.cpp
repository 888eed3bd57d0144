// The emulator's end of a named pipe, for tests/windows/test_windows.py:
// as a virtual machine does, it makes \\.\pipe\NAME and waits for a client
// (the server); the bytes between the pipe and a TCP connection to the test
// go both ways as they are, so that the test, on the Linux side of wine,
// speaks the protocol through it.
//
//   pipe_relay NAME PORT
//
// Each round connects to 127.0.0.1:PORT (again every 100 ms while nothing
// listens there), then makes the pipe and relays until either end closes,
// then closes both: the test closes its connection to break the pipe, and
// listens again for the pipe to be made again. It runs until it is killed.
// A test tool of its own, built for the Windows tests and never installed.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The test's connection, waited for until it listens.
SOCKET connect_to_test(u_short port) {
  for (;;) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return s;
    closesocket(s);
    Sleep(100);
  }
}

// Writes all of `bytes` to the pipe; false when it is broken.
bool write_pipe(HANDLE pipe, const char* bytes, DWORD n) {
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD done = 0;
  bool ok = WriteFile(pipe, bytes, n, &done, &ov) || GetLastError() == ERROR_IO_PENDING;
  ok = ok && GetOverlappedResult(pipe, &ov, &done, TRUE) && done == n;
  CloseHandle(ov.hEvent);
  return ok;
}

// Sends all of `bytes` to the test; false when the connection is gone.
bool send_all(SOCKET s, const char* bytes, int n) {
  while (n > 0) {
    const int sent = send(s, bytes, n, 0);
    if (sent > 0) {
      bytes += sent;
      n -= sent;
    } else if (sent < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
      Sleep(1);
    } else {
      return false;
    }
  }
  return true;
}

// What the test sent, into the pipe; false once the connection is closed.
bool from_test(SOCKET s, WSAEVENT event, HANDLE pipe) {
  WSANETWORKEVENTS found{};
  WSAEnumNetworkEvents(s, event, &found);
  char buffer[4096];
  for (;;) {
    const int got = recv(s, buffer, sizeof buffer, 0);
    if (got > 0 && !write_pipe(pipe, buffer, static_cast<DWORD>(got))) return false;
    if (got == 0 || (got < 0 && WSAGetLastError() != WSAEWOULDBLOCK)) return false;
    if (got < 0) return (found.lNetworkEvents & FD_CLOSE) == 0;
  }
}

// Waits for the server to open the pipe; false when the test closed its
// connection first. What the test sends meanwhile waits in the socket.
bool wait_for_client(HANDLE pipe, SOCKET s, HANDLE waits[2]) {
  OVERLAPPED ov{};
  ov.hEvent = waits[0];
  if (ConnectNamedPipe(pipe, &ov) || GetLastError() == ERROR_PIPE_CONNECTED) return true;
  if (GetLastError() != ERROR_IO_PENDING) return false;
  for (;;) {
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) return true;
    WSANETWORKEVENTS found{};
    WSAEnumNetworkEvents(s, waits[1], &found);
    if (found.lNetworkEvents & FD_CLOSE) break;
  }
  CancelIo(pipe);
  DWORD ignored = 0;
  GetOverlappedResult(pipe, &ov, &ignored, TRUE);
  return false;
}

// Relays until either end closes, first what the test sent before.
void relay(HANDLE pipe, SOCKET s, HANDLE waits[2]) {
  char buffer[4096];
  if (!from_test(s, waits[1], pipe)) return;
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = waits[0];
    ResetEvent(waits[0]);
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, sizeof buffer, &got, &ov) && GetLastError() != ERROR_IO_PENDING) return;
    for (;;) {
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) break;
      if (!from_test(s, waits[1], pipe)) {
        CancelIo(pipe);
        GetOverlappedResult(pipe, &ov, &got, TRUE);
        return;
      }
    }
    if (!GetOverlappedResult(pipe, &ov, &got, TRUE) || !send_all(s, buffer, static_cast<int>(got))) return;
  }
}

void round(const std::string& path, u_short port) {
  SOCKET s = connect_to_test(port);
  HANDLE pipe = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT,
                                 1, 4096, 4096, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "pipe_relay: cannot make %s (error %lu)\n", path.c_str(), GetLastError());
    std::exit(1);
  }
  HANDLE waits[2] = {CreateEventA(nullptr, TRUE, FALSE, nullptr), WSACreateEvent()};
  WSAEventSelect(s, waits[1], FD_READ | FD_CLOSE);
  if (wait_for_client(pipe, s, waits)) relay(pipe, s, waits);
  DisconnectNamedPipe(pipe);
  CloseHandle(pipe);
  closesocket(s);
  CloseHandle(waits[0]);
  WSACloseEvent(waits[1]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pipe_relay NAME PORT\n");
    return 2;
  }
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  const std::string path = std::string("\\\\.\\pipe\\") + argv[1];
  for (;;) round(path, static_cast<u_short>(std::atoi(argv[2])));
}
