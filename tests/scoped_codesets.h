// The host's encodings (host/text_encoding.h) as a test names them, for as
// long as it runs; the C locale's (one byte a character) again after it.
#pragma once

#include <string>

#include "host/text_encoding.h"

class ScopedCodesets {
 public:
  explicit ScopedCodesets(const std::string& names, const std::string& console = "") {
    use_codesets({names, console.empty() ? names : console});
  }
  ~ScopedCodesets() { use_codesets({"C", "C"}); }
  ScopedCodesets(const ScopedCodesets&) = delete;
  ScopedCodesets& operator=(const ScopedCodesets&) = delete;
};
