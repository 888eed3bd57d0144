// Standard output as the console: written at once when it is a terminal, in
// blocks of 1024 bytes otherwise.
//
// On a terminal a status indicator ("\r" and one character) is held back
// until the server next waits (show_status) or prints anything else. A request
// served at once then costs one console write ("\rR\rO"), after its reply
// and not before it; the bytes are the same, and whenever the server waits
// the terminal shows what it would have shown.
#pragma once

#include <string>

#include "link/console.h"

class PosixConsole : public Console {
 public:
  explicit PosixConsole(int fd);
  ~PosixConsole() override;
  void print(std::string_view text) override;
  void flush() override;
  /// Writes a held status indicator; called before the server waits.
  void show_status();

 private:
  static constexpr size_t BLOCK_SIZE = 1024;
  int fd_;
  bool unbuffered_;
  std::string pending_;
};

/// Writes all of `data` to `fd`, retrying after interruptions and short
/// writes. False when the descriptor refused.
bool write_fully(int fd, const void* data, size_t size);
