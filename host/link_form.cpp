/*
 * Parses the name given for a link into its kind and its parts, and says when a host cannot offer
 * that kind. The prefix picks the kind; the TCP forms then go through one shared path that splits
 * off the host and checks the port. A failure travels up as a Result with its reason, and a name
 * that matches no prefix is taken as a device path.
 */
#include "host/link_form.h"

#include <string_view>

namespace {

constexpr std::string_view LISTEN_PREFIX = "tcp-listen:";
constexpr std::string_view CONNECT_PREFIX = "tcp:";
constexpr std::string_view PTY_PREFIX = "pty:";
// Lower case, because the comparison below folds only the text and not the prefix.
constexpr std::string_view PIPE_PREFIX = "\\\\.\\pipe\\";

// substr stops at the end of a shorter text, which then simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Windows names pipes without regard to case, as it does files.
bool starts_with_any_case(std::string_view text, std::string_view prefix) {
  // Must come first: the loop indexes text up to the prefix's length.
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

// A port of 1 to 65535 (0 too when `zero_ok`), in decimal digits alone.
Result<uint16_t> port_of(std::string_view text, bool zero_ok, const char* form) {
  if (text.empty()) return fail(std::string("no port after the colon (") + form + ")");
  uint32_t value = 0;
  for (char c : text) {
    // Stopping once the value passes 65535 keeps it from overflowing, however many digits follow;
    // it never exceeds 655359.
    if (c < '0' || c > '9' || value > 65535) break;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  // Checked apart from the loop, which stops at a stray character with a plausible value: "80x"
  // leaves 80.
  const bool digits = text.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits || value > 65535 || (value == 0 && !zero_ok))
    return fail("\"" + std::string(text) + "\" is no port (" + (zero_ok ? "0" : "1") + " to 65535)");
  return static_cast<uint16_t>(value);
}

// The host is a copy, but the port is a view into the link's name, so the name must outlive it.
struct HostPort {
  std::string host;  // "" when only a port was given
  std::string_view port;
};

// "HOST:PORT", "[V6]:PORT" or, when `port_alone`, "PORT".
Result<HostPort> split_host_port(std::string_view rest, bool port_alone, const char* form) {
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return fail(std::string("no ']' after the IPv6 address (") + form + ")");
    if (close == 1) return fail(std::string("no address between the brackets (") + form + ")");
    if (close + 1 >= rest.size() || rest[close + 1] != ':')
      return fail(std::string("no port after the address (") + form + ")");
    // For "[::1]:80" the bracket closes at 4, so the host is "::1" and the port starts at 6. An
    // empty port passes here and is refused by port_of.
    return HostPort{std::string(rest.substr(1, close - 1)), rest.substr(close + 2)};
  }
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) {
    if (port_alone) return HostPort{"", rest};
    return fail(std::string("no port after the host (") + form + ")");
  }
  // With a second colon, as in "::1:80", nothing shows where the address ends, so brackets are
  // required.
  if (rest.find(':', colon + 1) != std::string_view::npos)
    return fail(std::string("an IPv6 address goes in brackets, as [::1]:PORT (") + form + ")");
  if (colon == 0) return fail(std::string(port_alone ? "no address" : "no host") + " before the port (" + form + ")");
  return HostPort{std::string(rest.substr(0, colon)), rest.substr(colon + 1)};
}

// Expects form with its kind already set, since the kind decides whether a port alone, or port 0,
// is accepted.
Result<LinkForm> socket_form(LinkForm form, std::string_view rest) {
  const bool listen = form.kind == LinkForm::Kind::tcp_listen;
  const char* shape = listen ? "tcp-listen:[ADDR:]PORT" : "tcp:HOST:PORT";
  Result<HostPort> parts = split_host_port(rest, listen, shape);
  if (!parts) return fail(parts.why());
  Result<uint16_t> port = port_of(parts->port, listen, shape);
  if (!port) return fail(port.why());
  // Only a listening link gets here without a host; for a connection the split has already failed.
  form.host = parts->host.empty() ? LISTEN_DEFAULT_ADDRESS : parts->host;
  form.port = *port;
  return form;
}

}  // namespace

// An empty string means the host can offer the form; only pseudo-terminals and pipes are ever
// refused here.
std::string unavailable_form(const LinkForm& form, const HostLinks& links) {
  if (form.kind == LinkForm::Kind::pty && !links.ptys)
    return form.name + ": Windows has no pseudo-terminals; use \\\\.\\pipe\\NAME or tcp-listen:PORT / tcp:HOST:PORT";
  if (form.kind == LinkForm::Kind::pipe && !links.pipes)
    return form.name + ": a Windows named pipe; here an emulator takes pty or tcp-listen: instead";
  return "";
}

Result<LinkForm> link_form(const std::string& name) {
  LinkForm form;
  form.name = name;
  const std::string_view text = name;
  if (starts_with(text, LISTEN_PREFIX)) {
    form.kind = LinkForm::Kind::tcp_listen;
    return socket_form(form, text.substr(LISTEN_PREFIX.size()));
  }
  // Cannot catch a listening name, which has '-' where this prefix has ':'.
  if (starts_with(text, CONNECT_PREFIX)) {
    form.kind = LinkForm::Kind::tcp_connect;
    return socket_form(form, text.substr(CONNECT_PREFIX.size()));
  }
  // Either the bare word or the prefix with its colon, so a name such as ptyS0 falls through to
  // the device path.
  if (text == "pty" || starts_with(text, PTY_PREFIX)) {
    form.kind = LinkForm::Kind::pty;
    if (text != "pty") form.path = name.substr(PTY_PREFIX.size());
    if (text != "pty" && form.path.empty()) return fail("no path after the colon (pty or pty:PATH)");
    return form;
  }
  if (starts_with_any_case(text, PIPE_PREFIX)) {
    form.kind = LinkForm::Kind::pipe;
    // Keeps the whole name, prefix included, unlike the pty path above.
    form.path = name;
    if (text.size() == PIPE_PREFIX.size()) return fail("no pipe name after \\\\.\\pipe\\");
    return form;
  }
  form.path = name;
  return form;
}
