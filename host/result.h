// How the host layer reports failure, the one way for every interface in
// host/: a call that can fail returns a Result, which holds either its value
// or the reason in the host's own words ("Permission denied", "a symbolic
// link"), ready to be shown after a name and a colon. Callers decide what is
// said and when; a Result never prints.
//
//   Result<int> n = files.read_at(...);
//   if (!n) return fail(name + ": " + n.why());
#pragma once

#include <optional>
#include <string>
#include <utility>

// What kind of failure it was, for the few a caller acts on (a name taken
// is numbered, a file in use is left alone); every other is `other`.
// (exhausted: the process may open no more files).
enum class Cause { other, absent, exists, not_a_file, in_use, denied, exhausted };

// The reason of a failed call, as fail() makes it.
struct Failure {
  std::string why;
  Cause cause = Cause::other;
};

/// A failure for `why`, convertible to any Result.
inline Failure fail(std::string why, Cause cause = Cause::other) { return Failure{std::move(why), cause}; }

template <typename T = void>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value is a success
  Result(Failure failure) : why_(std::move(failure.why)), cause_(failure.cause) {}  // NOLINT: so is a failure a Result

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  /// The value; only when ok().
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  /// Why the call failed; empty when it did not.
  const std::string& why() const { return why_; }
  /// What kind of failure; `other` when it did not fail.
  Cause cause() const { return cause_; }
  /// The failure again, for a Result of another type.
  Failure failure() const { return Failure{why_, cause_}; }

 private:
  std::optional<T> value_;
  std::string why_;
  Cause cause_ = Cause::other;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : ok_(false), why_(std::move(failure.why)), cause_(failure.cause) {}  // NOLINT
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& why() const { return why_; }
  Cause cause() const { return cause_; }
  Failure failure() const { return Failure{why_, cause_}; }

 private:
  bool ok_ = true;
  std::string why_;
  Cause cause_ = Cause::other;
};

/// The success of a Result<void>.
inline Result<void> done() { return {}; }
