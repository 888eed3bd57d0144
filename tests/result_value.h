// A Result's value for a test to compare: nothing when the call failed, so
// that a failure fails the comparison instead of reading an empty value.
#pragma once

#include <optional>

#include "host/result.h"

template <typename T>
std::optional<T> value_of(const Result<T>& result) {
  return result ? std::optional<T>(*result) : std::nullopt;
}
