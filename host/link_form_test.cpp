/*
 * Checks how link_form reads link names, how unavailable_form refuses a form that a host lacks,
 * and how socket endpoints are written and told apart as loopback or not. Good and bad names sit
 * in tables whose rows all run through the same checks, so another case needs only another row.
 * Messages are compared whole, so a change of wording must be made here too.
 */
#include "host/link_form.h"

#include <gtest/gtest.h>

#include "host/sockets.h"

namespace {

using Kind = LinkForm::Kind;

// One name and the fields expected from it. An empty path or host must come back empty; port 0
// stands both for a form without a port and for a port the system picks, which only kind tells
// apart.
struct FormCase {
  const char* name;
  Kind kind;
  const char* path;
  const char* host;
  uint16_t port;
};

// Every form, and the device paths that merely look like one.
const FormCase FORMS[] = {
    {"/dev/ttyUSB0", Kind::device, "/dev/ttyUSB0", "", 0},
    {"COM3", Kind::device, "COM3", "", 0},
    {"./pty", Kind::device, "./pty", "", 0},
    {"ptyS0", Kind::device, "ptyS0", "", 0},
    {"tcp-listen", Kind::device, "tcp-listen", "", 0},
    {"/tmp/tcp:6502", Kind::device, "/tmp/tcp:6502", "", 0},
    {"tcp-listen:6502", Kind::tcp_listen, "", "127.0.0.1", 6502},
    {"tcp-listen:0", Kind::tcp_listen, "", "127.0.0.1", 0},
    {"tcp-listen:0.0.0.0:6502", Kind::tcp_listen, "", "0.0.0.0", 6502},
    {"tcp-listen:[::1]:65535", Kind::tcp_listen, "", "::1", 65535},
    {"tcp-listen:localhost:1", Kind::tcp_listen, "", "localhost", 1},
    {"tcp:127.0.0.1:65504", Kind::tcp_connect, "", "127.0.0.1", 65504},
    {"tcp:[::1]:6502", Kind::tcp_connect, "", "::1", 6502},
    {"tcp:emulator.local:6502", Kind::tcp_connect, "", "emulator.local", 6502},
    {"pty", Kind::pty, "", "", 0},
    {"pty:/tmp/hedra-handheld", Kind::pty, "/tmp/hedra-handheld", "", 0},
    {"\\\\.\\pipe\\hedra", Kind::pipe, "\\\\.\\pipe\\hedra", "", 0},
    {"\\\\.\\PIPE\\hedra", Kind::pipe, "\\\\.\\PIPE\\hedra", "", 0},
};

TEST(LinkForm, EachFormAndWhatItNames) {
  for (const FormCase& c : FORMS) {
    Result<LinkForm> form = link_form(c.name);
    // Stops the test here on a failure, because a failed Result holds no value for the -> below to
    // reach.
    ASSERT_TRUE(form) << c.name << ": " << form.why();
    EXPECT_EQ(form->kind, c.kind) << c.name;
    EXPECT_EQ(form->name, c.name);
    EXPECT_EQ(form->path, c.path) << c.name;
    // Brackets belong to the syntax, not the address: "tcp-listen:[::1]:65535" gives host "::1"
    // and port 65535, the largest that uint16_t holds.
    EXPECT_EQ(form->host, c.host) << c.name;
    EXPECT_EQ(form->port, c.port) << c.name;
  }
}

// A form that is wrong says what is wrong with it.
TEST(LinkForm, BadFormsSayWhy) {
  const struct {
    const char* name;
    // The reason alone, without the link's name in front. The port range depends on the form: 0 is
    // taken by tcp-listen, where the system picks a port, but refused by tcp, which needs a real
    // port to connect to.
    const char* why;
  } cases[] = {
      {"tcp-listen:", "no port after the colon (tcp-listen:[ADDR:]PORT)"},
      {"tcp-listen:127.0.0.1:", "no port after the colon (tcp-listen:[ADDR:]PORT)"},
      {"tcp-listen:http", "\"http\" is no port (0 to 65535)"},
      {"tcp-listen:65536", "\"65536\" is no port (0 to 65535)"},
      {"tcp-listen:99999999999999999999", "\"99999999999999999999\" is no port (0 to 65535)"},
      {"tcp-listen:-1", "\"-1\" is no port (0 to 65535)"},
      {"tcp-listen:+80", "\"+80\" is no port (0 to 65535)"},
      {"tcp-listen: 80", "\" 80\" is no port (0 to 65535)"},
      {"tcp-listen::6502", "no address before the port (tcp-listen:[ADDR:]PORT)"},
      {"tcp-listen:::1:6502", "an IPv6 address goes in brackets, as [::1]:PORT (tcp-listen:[ADDR:]PORT)"},
      {"tcp:::1:6502", "an IPv6 address goes in brackets, as [::1]:PORT (tcp:HOST:PORT)"},
      {"tcp:[::1:6502", "no ']' after the IPv6 address (tcp:HOST:PORT)"},
      {"tcp:[]:6502", "no address between the brackets (tcp:HOST:PORT)"},
      {"tcp:[::1]6502", "no port after the address (tcp:HOST:PORT)"},
      {"tcp:[::1]", "no port after the address (tcp:HOST:PORT)"},
      {"tcp:6502", "no port after the host (tcp:HOST:PORT)"},
      {"tcp:", "no port after the host (tcp:HOST:PORT)"},
      {"tcp::6502", "no host before the port (tcp:HOST:PORT)"},
      {"tcp:localhost:0", "\"0\" is no port (1 to 65535)"},
      {"tcp:localhost:", "no port after the colon (tcp:HOST:PORT)"},
      {"pty:", "no path after the colon (pty or pty:PATH)"},
      {"\\\\.\\pipe\\", "no pipe name after \\\\.\\pipe\\"},
  };
  for (const auto& c : cases) {
    Result<LinkForm> form = link_form(c.name);
    ASSERT_FALSE(form) << c.name;
    EXPECT_EQ(form.why(), c.why) << c.name;
  }
}

TEST(SocketNames, EndpointsAndLoopback) {
  EXPECT_EQ(endpoint_text({"127.0.0.1", 6502}), "127.0.0.1:6502");
  // The brackets keep the address's own colons apart from the one before the port.
  EXPECT_EQ(endpoint_text({"::1", 6502}), "[::1]:6502");
  for (const char* address : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(is_loopback(address)) << address;
  }
  // Near misses: the wildcard addresses, a name that merely begins with "127.", and "1::1", which
  // ends like ::1. The name localhost counts as no loopback address either.
  for (const char* address : {"0.0.0.0", "::", "192.168.1.5", "::ffff:10.0.0.1", "127.example", "localhost", "1::1"}) {
    EXPECT_FALSE(is_loopback(address)) << address;
  }
}

// A form the host has no means for is refused, naming the forms it takes.
TEST(LinkForm, FormsAHostLacksAreRefusedWithWhatItTakes) {
  const HostLinks posix{true, false}, windows{false, true};
  // Each * reads a temporary Result, so the form is copied out; a reference would dangle after
  // this statement.
  const LinkForm pty = *link_form("pty:/tmp/h"), pipe = *link_form("\\\\.\\pipe\\vbox"),
                 tcp = *link_form("tcp-listen:6502");
  EXPECT_EQ(unavailable_form(pty, posix), "");
  EXPECT_EQ(unavailable_form(pipe, windows), "");
  EXPECT_EQ(unavailable_form(tcp, posix), "");
  EXPECT_EQ(unavailable_form(tcp, windows), "");
  // Unlike link_form's reasons, this text already begins with the form's name as given, so a
  // caller must not add it again.
  EXPECT_EQ(unavailable_form(pty, windows),
            "pty:/tmp/h: Windows has no pseudo-terminals; use \\\\.\\pipe\\NAME or tcp-listen:PORT / tcp:HOST:PORT");
  EXPECT_EQ(unavailable_form(pipe, posix),
            "\\\\.\\pipe\\vbox: a Windows named pipe; here an emulator takes pty or tcp-listen: instead");
}

}  // namespace
