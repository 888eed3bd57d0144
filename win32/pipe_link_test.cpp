// A named pipe as the link, against a pipe server of the test's own (run
// under wine by make windows-check).
#include "win32/pipe_link.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

// The emulator's end: one instance of the pipe, waiting for its client.
class PipeServer {
 public:
  explicit PipeServer(const std::string& path)
      : pipe_(CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                               nullptr)) {}
  ~PipeServer() { close(); }
  bool made() const { return pipe_ != INVALID_HANDLE_VALUE; }
  void close() {
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
  }
  void send(const std::string& bytes) {
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr));
  }
  std::string receive(size_t n) {
    std::string bytes(n, '\0');
    DWORD done = 0;
    if (!ReadFile(pipe_, bytes.data(), static_cast<DWORD>(n), &done, nullptr)) return "";
    bytes.resize(done);
    return bytes;
  }

 private:
  HANDLE pipe_;
};

std::string test_pipe() { return "\\\\.\\pipe\\hedra-test-" + std::to_string(GetCurrentProcessId()); }

bool signalled(const Armed& armed, DWORD ms) {
  return armed.ready || (armed.waitable.kind == Waitable::Kind::handle &&
                         WaitForSingleObject(reinterpret_cast<HANDLE>(armed.waitable.token), ms) == WAIT_OBJECT_0);
}

// Absent until the emulator makes the pipe; then bytes both ways as they
// are, a wait that ends for input only, and a broken pipe is the link lost,
// after which the pipe made again is opened again.
TEST(Win32PipeDevice, OpensOnceMadeAndLosesABrokenPipe) {
  const std::string path = test_pipe();
  Win32PipeDevice device(path);
  EXPECT_FALSE(device.starts_open());
  EXPECT_EQ(device.line_format().baud, 0u);
  EXPECT_EQ(device.reopen().outcome(), ReopenOutcome::absent);

  auto server = std::make_unique<PipeServer>(path);
  ASSERT_TRUE(server->made());
  ASSERT_EQ(device.reopen().outcome(), ReopenOutcome::opened);
  EXPECT_FALSE(signalled(device.arm(LinkDirection::input), 100)) << "nothing to read yet";
  const std::string request("R\x01\x00\xff\x00", 5);
  server->send(request);
  ASSERT_TRUE(signalled(device.arm(LinkDirection::input), 2000));
  uint8_t buffer[16];
  std::string got;
  while (got.size() < request.size()) {
    LinkIo in = device.read(buffer, sizeof buffer);
    ASSERT_EQ(in.flow(), LinkFlow::moved);
    got.append(reinterpret_cast<char*>(buffer), in.count());
  }
  EXPECT_EQ(got, request);
  EXPECT_EQ(device.read(buffer, sizeof buffer).flow(), LinkFlow::waiting);
  const std::string reply(129, '\xff');
  LinkIo out = device.write(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  EXPECT_EQ(out.flow(), LinkFlow::moved);
  EXPECT_EQ(out.count(), reply.size());
  EXPECT_EQ(server->receive(reply.size()), reply);

  server.reset();
  ASSERT_TRUE(signalled(device.arm(LinkDirection::input), 2000));
  LinkIo lost = device.read(buffer, sizeof buffer);
  EXPECT_EQ(lost.flow(), LinkFlow::failed);
  EXPECT_EQ(lost.why(), "the other end closed the pipe");
  device.close();
  EXPECT_EQ(device.reopen().outcome(), ReopenOutcome::absent);
  server = std::make_unique<PipeServer>(path);
  EXPECT_EQ(device.reopen().outcome(), ReopenOutcome::opened);
}

// The pipe's one instance is another client's: refused, with why.
TEST(Win32PipeDevice, PipeInUseIsRefused) {
  const std::string path = test_pipe();
  PipeServer server(path);
  ASSERT_TRUE(server.made());
  Win32PipeDevice first(path);
  ASSERT_EQ(first.reopen().outcome(), ReopenOutcome::opened);
  Win32PipeDevice second(path);
  const Reopen refused = second.reopen();
  EXPECT_EQ(refused.outcome(), ReopenOutcome::refused);
  EXPECT_EQ(refused.why(), "in use by another program");
}

}  // namespace
