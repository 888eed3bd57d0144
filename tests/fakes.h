// In-memory stand-ins for the OS services, shared by the unit tests.
#pragma once

#include <string>
#include <string_view>

#include "host/console.h"

// Records everything printed.
class FakeConsole : public Console {
 public:
  void print(std::string_view text) override { out += text; }
  void flush() override {}
  std::string out;
};
