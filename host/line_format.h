// The character format of the link as its host set it up (stty on POSIX,
// mode on Windows), for what depends on how long bytes take on the line.
#pragma once

#include <cstddef>
#include <cstdint>

struct LineFormat {
  uint32_t baud = 0;  // 0: not known (a pseudo-terminal set to B0, say)
  int data_bits = 8;
  bool parity = false;  // a parity bit in each character
  int stop_bits = 1;    // 1.5 counts as 2
};

/// Microseconds that `chars` characters take on the line: a start bit, the
/// data bits, the parity bit and the stop bits each. 0 when the speed is not
/// known.
int64_t line_time_us(const LineFormat& line, size_t chars);
