// What HEDRA_AUX names: a serial device by its path, as it always has, or one
// of the forms an emulator's serial port takes:
//   tcp-listen:PORT, tcp-listen:ADDR:PORT  the server listens (on 127.0.0.1
//                          when ADDR is left out; PORT 0: a free port the
//                          system picks) and the emulator connects
//   tcp:HOST:PORT          the server connects to an emulator that listens
//   pty, pty:PATH          a pseudo-terminal of the server's own, for the
//                          emulator to open (PATH: a symbolic link made to it)
//   \\.\pipe\NAME          a Windows named pipe (VirtualBox's serial port)
// An IPv6 address goes in brackets: tcp:[::1]:6502. Anything else is a
// device path ("./pty" names a file called pty).
//
// The form is read here once, for every host; each host's Platform opens
// the device the form names (host/platform.h), or says why it cannot.
#pragma once

#include <cstdint>
#include <string>

#include "host/result.h"

struct LinkForm {
  enum class Kind : uint8_t { device, tcp_listen, tcp_connect, pty, pipe };
  Kind kind = Kind::device;
  std::string name;  // HEDRA_AUX as given: the link's name on every line
  std::string path;  // device: its path; pty: the symbolic link to make ("": none); pipe: the pipe
  std::string host;  // tcp_listen: the address to listen on; tcp_connect: the host to connect to
  uint16_t port = 0;  // tcp_listen: 0 for a port the system picks
};

/// The address tcp-listen listens on when none is given: loopback, which
/// only this machine reaches.
constexpr const char* LISTEN_DEFAULT_ADDRESS = "127.0.0.1";

// The forms of an emulator's link that a host has besides TCP: its own
// pseudo-terminals (POSIX), named pipes (Windows).
struct HostLinks {
  bool ptys;
  bool pipes;
};

/// Why a host with `links` cannot take `form`, after the form's name and a
/// colon, naming the forms it takes instead; "" when it can.
std::string unavailable_form(const LinkForm& form, const HostLinks& links);

/// The form of the link called `name`. The reason of a failure says what is
/// wrong with it, after the name and a colon: "no port after the colon
/// (tcp-listen:[ADDR:]PORT)".
Result<LinkForm> link_form(const std::string& name);
