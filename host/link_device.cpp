/*
 * Puts line settings into words, long or short, and reduces them to what timing needs. The
 * functions only read the settings passed in and keep no state.
 */
#include "host/link_device.h"

namespace {

// With no default label, a compiler can warn when a new parity has no case; none leaves the switch
// for the final return.
const char* parity_words(LineSettings::Parity parity) {
  switch (parity) {
    case LineSettings::Parity::odd: return "odd parity";
    case LineSettings::Parity::even: return "even parity";
    case LineSettings::Parity::mark: return "mark parity";
    case LineSettings::Parity::space: return "space parity";
    case LineSettings::Parity::none: break;
  }
  return "no parity";
}

// Counts in halves, so 3 means 1.5; a value other than 3 or 4 reads as 1 stop bit.
const char* stop_words(int halves) {
  if (halves == 3) return "1.5 stop bits";
  return halves == 4 ? "2 stop bits" : "1 stop bit";
}

const char* flow_words(LineSettings::Flow flow) {
  switch (flow) {
    case LineSettings::Flow::rts_cts: return "hardware flow control (RTS/CTS)";
    case LineSettings::Flow::dtr_dsr: return "hardware flow control (DTR/DSR)";
    case LineSettings::Flow::none: break;
  }
  return "no hardware flow control";
}

}  // namespace

std::string describe_line(const LineSettings& line) {
  std::string text = line.baud > 0 ? std::to_string(line.baud) + " baud" : "speed unknown";
  text += ", " + std::to_string(line.data_bits) + " data bits, ";
  text += parity_words(line.parity);
  text += ", ";
  text += stop_words(line.stop_halves);
  text += ", ";
  text += flow_words(line.flow);
  return text;
}

std::string brief_line(const LineSettings& line) {
  // Indexed by the enum's value, so the letters must stay in the order none, odd, even, mark,
  // space.
  static constexpr char PARITY[] = {'N', 'O', 'E', 'M', 'S'};
  std::string format = std::to_string(line.data_bits) + PARITY[static_cast<int>(line.parity)];
  format += line.stop_halves == 3 ? "1.5" : line.stop_halves == 4 ? "2" : "1";
  return line.baud > 0 ? std::to_string(line.baud) + " baud " + format : "an unknown speed, " + format;
}

LineFormat format_of(const LineSettings& line) {
  LineFormat format;
  format.baud = line.baud;
  format.data_bits = line.data_bits;
  format.parity = line.parity != LineSettings::Parity::none;
  // 1.5 stop bits (3 halves) become 2, so the computed time is never too short for them.
  format.stop_bits = line.stop_halves > 2 ? 2 : 1;
  return format;
}
