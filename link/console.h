// Console output: everything the server reports goes to standard output as
// short lines and one-character status indicators.
#pragma once

#include <string>
#include <string_view>

class Console {
 public:
  virtual ~Console() = default;
  /// Writes `text` as it stands ("\n" stays "\n"). Failures go unnoticed.
  virtual void print(std::string_view text) = 0;
  /// Writes out whatever is still buffered.
  virtual void flush() = 0;
};

/// `text` as it may safely reach a terminal: each byte that could act on one
/// (below 0x20, 0x7F, and 0x80 to 0x9F) is shown as "\x" and two hex
/// digits; every other byte as it stands.
std::string escaped(std::string_view text);
