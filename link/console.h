// Console output: everything the server reports goes to standard output as
// short lines and one-character status indicators.
#pragma once

#include <string_view>

class Console {
 public:
  virtual ~Console() = default;
  /// Writes `text` as it stands ("\n" stays "\n"). Failures go unnoticed.
  virtual void print(std::string_view text) = 0;
  /// Writes out whatever is still buffered.
  virtual void flush() = 0;
};
