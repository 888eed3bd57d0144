/*
 * Computes transmission time from character length and speed.
 */
#include "host/line_format.h"

int64_t line_time_us(const LineFormat& line, size_t chars) {
  if (line.baud == 0) return 0;
  const int64_t bits = int64_t{1} + line.data_bits + (line.parity ? 1 : 0) + line.stop_bits;
  // Rounds up: 1290 bits at 115200 baud give 11198.
  return (static_cast<int64_t>(chars) * bits * 1000000 + line.baud - 1) / line.baud;
}
