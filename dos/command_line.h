// The command line of a DOS-family host, which hands a program its
// arguments as one unsplit text with wildcards unexpanded: the program splits
// it itself, with quotes, caret escapes and the double-byte characters of a
// double-byte code page (Shift JIS, say), and marks the arguments whose
// wildcards it is to expand.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/text_encoding.h"

/// The most arguments a command line may give, after expansion.
constexpr size_t MAX_ARGUMENTS = 998;

// Start-up failure texts, written to standard error as they stand (no line
// end), after which the program ends with status 1.
inline constexpr const char* ILLEGAL_ESCAPE = "Illegal escape";
inline constexpr const char* UNMATCHED_QUOTE = "Unmached quote";  // sic: the text users know
inline constexpr const char* OUT_OF_MEMORY = "out of memory";

struct Argument {
  std::string text;
  /// An unquoted, unescaped '*', '?' or '[' stands in it, not cleared by a
  /// later backquoted part: expand_argument is to replace it.
  bool expand = false;

  bool operator==(const Argument&) const = default;
};

struct SplitResult {
  std::vector<Argument> arguments;
  /// Empty on success; otherwise one of the failure texts above, and
  /// `arguments` is empty.
  std::string failure;
};

/// Splits the text that follows the program's name; a zero byte or a line
/// feed ends it early. Blanks and tabs separate; "...", '...' and `...`
/// quote; a caret escapes the next character (^n a line feed, ^t a tab)
/// except inside single quotes. Fails with ILLEGAL_ESCAPE for a caret at the
/// end, UNMATCHED_QUOTE for a quote left open, OUT_OF_MEMORY for more than
/// MAX_ARGUMENTS arguments or when memory runs out.
SplitResult split_command_line(std::string_view text);

/// The size in bytes (1 or 2) of the character that starts at `text[i]`
/// (`i` < size): 2 for a lead byte followed by a trail byte of the host's
/// code page when that is a double-byte one (name_encoding()), else 1.
inline size_t char_size_at(std::string_view text, size_t i) { return name_encoding().pair_size_at(text, i); }
