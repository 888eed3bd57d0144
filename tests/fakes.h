// In-memory stand-ins for the OS services, shared by the unit tests.
#pragma once

#include <string>
#include <string_view>

#include "host/console.h"

// Records everything printed; indicators are never held.
class FakeConsole : public StatusConsole {
 public:
  void print(std::string_view text) override { out += text; }
  void flush() override {}
  int show_status() override { return -1; }
  void pace_for(const LineFormat& format) override { line = format; }
  void print_final(std::string_view text) override { out += text; }
  std::string out;
  LineFormat line;
};
