#include "dos/command_line.h"

#include <new>

namespace {

SplitResult failed(const char* text) {
  SplitResult result;
  result.failure = text;
  return result;
}

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

bool is_wildcard(char c) { return c == '*' || c == '?' || c == '['; }

class Splitter {
 public:
  explicit Splitter(std::string_view text) : text_(text) {}

  SplitResult run() {
    while (pos_ < text_.size()) {
      if (const char* failure = step()) return failed(failure);
    }
    if (quote_ != 0) return failed(UNMATCHED_QUOTE);
    if (const char* failure = finish_argument()) return failed(failure);
    return std::move(result_);
  }

 private:
  // Takes the character at pos_; a failure text, or null to go on.
  const char* step() {
    char c = text_[pos_];
    size_t size = char_size_at(text_, pos_);
    if (size == 2) {  // a double-byte character is never special
      take(size);
      return nullptr;
    }
    if (quote_ == 0 && (c == ' ' || c == '\t')) {
      ++pos_;
      return finish_argument();
    }
    open_ = true;
    if (c == '^' && quote_ != '\'') return escape();
    if (quote_ == 0 && is_quote(c)) {
      quote_ = c;
      if (c == '`') current_.expand = false;
      ++pos_;
    } else if (c == quote_) {
      quote_ = 0;
      ++pos_;
    } else {
      if (quote_ == 0 && is_wildcard(c)) current_.expand = true;
      take(1);
    }
    return nullptr;
  }

  // The caret at pos_ and the character it escapes.
  const char* escape() {
    ++pos_;
    if (pos_ == text_.size()) return ILLEGAL_ESCAPE;
    size_t size = char_size_at(text_, pos_);
    char c = text_[pos_];
    if (size == 1 && (c == 'n' || c == 't')) {
      current_.text += c == 'n' ? '\n' : '\t';
      ++pos_;
    } else {
      take(size);
    }
    return nullptr;
  }

  void take(size_t size) {
    current_.text.append(text_.substr(pos_, size));
    pos_ += size;
    open_ = true;
  }

  const char* finish_argument() {
    if (!open_) return nullptr;
    if (result_.arguments.size() == MAX_ARGUMENTS) return OUT_OF_MEMORY;
    result_.arguments.push_back(std::move(current_));
    current_ = Argument{};
    open_ = false;
    return nullptr;
  }

  std::string_view text_;
  size_t pos_ = 0;
  char quote_ = 0;     // the quote character of the open quoted part, or 0
  bool open_ = false;  // an argument has begun, if only with a pair of quotes
  Argument current_;
  SplitResult result_;
};

}  // namespace

SplitResult split_command_line(std::string_view text) {
  size_t end = text.find_first_of(std::string_view("\0\n", 2));
  if (end != std::string_view::npos) text = text.substr(0, end);
  try {
    return Splitter(text).run();
  } catch (const std::bad_alloc&) {
    return failed(OUT_OF_MEMORY);
  }
}
