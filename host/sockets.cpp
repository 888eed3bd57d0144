/*
 * Turns socket addresses into text and tells loopback ones by their spelling alone.
 */
#include "host/sockets.h"

#include <string_view>

std::string endpoint_text(const SocketName& name) {
  const bool v6 = name.address.find(':') != std::string::npos;
  return (v6 ? "[" + name.address + "]" : name.address) + ":" + std::to_string(name.port);
}

bool is_loopback(const std::string& address) {
  std::string_view v4 = address;
  constexpr std::string_view MAPPED = "::ffff:";
  if (v4.substr(0, MAPPED.size()) == MAPPED) v4.remove_prefix(MAPPED.size());
  // The rest must be digits and dots, so a name such as "127.host" is no loopback.
  if (v4.substr(0, 4) == "127.") return v4.find_first_not_of("0123456789.") == std::string_view::npos;
  return address == "::1";
}
