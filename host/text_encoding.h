// The encodings of the host's text: the file names and the command line in
// one, the console's bytes in another (on Windows the ANSI code page and the
// console's output code page; on POSIX both are the locale's codeset). What
// matters here is which bytes stand together as one character. A
// double-byte code page (Shift JIS and the other code pages of East Asian
// Windows) has characters of two bytes whose second may be an ASCII byte
// such as '\' or a letter, which must then not be taken for itself; UTF-8 has
// sequences of bytes from 0x80 up; any other encoding is taken a byte at a
// time, as in the C locale. The host only names its encodings; this decides
// what they mean.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class TextEncoding {
 public:
  /// One byte a character: the C locale's.
  TextEncoding() = default;

  /// The encoding `codeset` names, without regard to case: a POSIX codeset
  /// as nl_langinfo(CODESET) gives it ("UTF-8", "SHIFT_JIS", "GBK", "BIG5")
  /// or a Windows code page as "CP" and its number ("CP932", "CP65001").
  /// One byte a character for any other name.
  static TextEncoding named(std::string_view codeset);

  /// Whether this is a double-byte code page (932, 936, 949 or 950).
  bool double_byte() const { return code_page_ != 0; }

  /// The size in bytes (1 or 2) of the character of a name that starts at
  /// `text[i]` (`i` < size): 2 for a lead byte followed by a trail byte of a
  /// double-byte code page, else 1. UTF-8 needs no grouping here: none of
  /// its bytes is an ASCII one.
  size_t pair_size_at(std::string_view text, size_t i) const;

  /// The size in bytes of the valid character that starts at `text[i]`
  /// (`i` < size): as pair_size_at, and in UTF-8 the length of a well-formed
  /// sequence; 1 for a byte that begins no valid character.
  size_t char_size_at(std::string_view text, size_t i) const;

  /// The position of the first character of `text` that is one of the
  /// single bytes `bytes` (never the second byte of a double-byte
  /// character); npos when there is none.
  size_t find_first_of(std::string_view text, std::string_view bytes) const;

 private:
  bool utf8_ = false;
  int code_page_ = 0;  // of a double-byte code page; 0 for any other encoding
};

/// The encoding of the host's file names and command line, as use_codesets
/// last set it (one byte a character until then).
const TextEncoding& name_encoding();

/// The encoding of the console (standard output and standard error).
const TextEncoding& console_encoding();

/// The encodings the host names for its text.
struct HostCodesets {
  std::string names;    // of file names and the command line
  std::string console;  // of the console
};

/// Takes `codesets` for name_encoding() and console_encoding().
void use_codesets(const HostCodesets& codesets);
