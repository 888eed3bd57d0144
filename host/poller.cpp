/*
 * Provides one stateless ConsoleWaits, made on first use, whose waitable is never watched.
 */
#include "host/poller.h"

namespace {

class NoHeldOutput : public ConsoleWaits {
 public:
  Waitable held_output() const override { return {}; }
  void on_writable() override {}
};

}  // namespace

ConsoleWaits& ConsoleWaits::none() {
  static NoHeldOutput none;
  return none;
}
