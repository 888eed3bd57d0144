#include "host/file_system.h"

namespace {

// Single quotes keep every byte as it is but the quote itself, which
// closes them, is escaped, and opens them again.
std::string posix_shell_word(const std::string& word) {
  static const char safe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-+=.,/:@%";
  if (!word.empty() && word.find_first_not_of(safe) == std::string::npos) return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// cmd takes a word with a blank or one of its special characters in double quotes.
std::string cmd_word(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t&|<>^()%!\"") == std::string::npos) return word;
  return "\"" + word + "\"";
}

}  // namespace

std::string shell_word(const FileSystem& files, const std::string& word) {
  return files.quoting() == Quoting::cmd ? cmd_word(word) : posix_shell_word(word);
}

std::string created_name(const std::string& host_name) {
  if (!host_name.empty() && host_name.back() == '.') return host_name.substr(0, host_name.size() - 1);
  return host_name;
}
