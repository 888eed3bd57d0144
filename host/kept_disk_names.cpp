/*
 * Packs a link name and a directory into one file name and unpacks them again, and words the
 * message that says where a disk stays. Writing escapes the directory's bytes outside a small set,
 * which leaves '@', '.', '~' and '%' free to act as marks. Reading splits on those marks and
 * undoes the escapes, so the two functions must change together.
 */
#include "host/kept_disk_names.h"

#include <cstdint>
#include <cstdio>

#include "host/console.h"

namespace {

// A reference keeps the array type, so sizeof gives 6 with the terminator, hence the - 1 in the
// lengths below.
constexpr auto& SUFFIX = KEPT_DISK_SUFFIX;
constexpr size_t NAME_MAX_BYTES = 255;  // a file name on every common file system
constexpr size_t ROOM_FOR_NUMBER = 6;   // ".9999" and a little more

bool kept_as_is(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// FNV-1a, 64 bits: stable across builds and hosts.
uint64_t hash_of(const std::string& text) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  return h;
}

}  // namespace

std::string state_disk_name(const std::string& link, const std::string& origin) {
  std::string encoded;
  // Unsigned, so that byte C3 prints as %C3; a negative char would widen to more digits than piece
  // holds.
  for (unsigned char c : origin) {
    char piece[4];
    std::snprintf(piece, sizeof piece, "%%%02X", c);
    encoded += kept_as_is(c) ? std::string(1, static_cast<char>(c)) : std::string(piece);
  }
  const size_t room = NAME_MAX_BYTES - ROOM_FOR_NUMBER - (sizeof SUFFIX - 1) - link.size() - 1;
  if (link.size() + 40 > NAME_MAX_BYTES) encoded.clear();  // a link name that long leaves room for the hash only
  if (encoded.size() > room) {
    char hash[24];
    std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(hash_of(origin)));
    encoded.resize(room > 17 ? room - 17 : 0);
    // A whole %XX has its '%' third from the end, so one in the last two places marks a cut: %2F%2
    // shrinks to %2F.
    while (encoded.size() >= 1 && encoded.find('%', encoded.size() >= 2 ? encoded.size() - 2 : 0) != std::string::npos)
      encoded.pop_back();  // no %XX cut in half
    encoded += hash;
  }
  return link + "@" + encoded + SUFFIX;
}

bool read_state_disk_name(const std::string& name, std::string& link, std::string& origin) {
  // The last '@' separates, since the directory's own are escaped; a link such as port@2 keeps its
  // '@'.
  const size_t at = name.rfind('@');
  if (at == std::string::npos || at == 0) return false;
  const size_t end = name.find('.', at);
  if (end == std::string::npos || name.compare(name.size() - (sizeof SUFFIX - 1), std::string::npos, SUFFIX) != 0)
    return false;
  // Empty for a plain name, where end is the suffix's own dot; ".12" for a numbered one.
  const std::string number = name.substr(end, name.size() - (sizeof SUFFIX - 1) - end);
  if (!number.empty() && (number.size() < 2 || number.find_first_not_of("0123456789", 1) != std::string::npos))
    return false;
  origin.clear();
  for (size_t i = at + 1; i < end; ++i) {
    if (name[i] == '~') {
      origin += "...";
      break;
    }
    if (name[i] != '%') {
      origin += name[i];
      continue;
    }
    // Both digits must come before the dot that ends the directory, so a@%2.disk is refused.
    const int high = i + 2 < end ? hex_value(name[i + 1]) : -1, low = i + 2 < end ? hex_value(name[i + 2]) : -1;
    if (high < 0 || low < 0) return false;
    origin += static_cast<char>(high * 16 + low);
    i += 2;
  }
  link = name.substr(0, at);
  return !origin.empty();
}

std::string kept_disk_leave_text(const std::string& where, const std::string& command, bool in_state_directory) {
  const char* where_to = in_state_directory ? ", in a directory they may go to" : "";
  return "The disk is kept in \"" + escaped(where) + "\"; to write its files back once the way is clear" + where_to +
         ":\n    " + escaped(command) + "\n";
}

std::string numbered_kept_disk_name(const std::string& name, int n) {
  return name.substr(0, name.size() - (sizeof SUFFIX - 1)) + "." + std::to_string(n) + SUFFIX;
}
