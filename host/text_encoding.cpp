#include "host/text_encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace {

using ByteRange = std::pair<uint8_t, uint8_t>;  // inclusive
constexpr ByteRange NO_RANGE{1, 0};             // holds no byte: pads a short list

// The bytes that begin a character of two, and those that may follow one,
// of each double-byte code page of Windows (and its POSIX codesets).
struct DoubleBytePage {
  int number;
  std::array<ByteRange, 2> lead;
  std::array<ByteRange, 3> trail;
};

constexpr DoubleBytePage PAGES[] = {
    {932, {{{0x81, 0x9F}, {0xE0, 0xFC}}}, {{{0x40, 0x7E}, {0x80, 0xFC}, NO_RANGE}}},            // Shift JIS
    {936, {{{0x81, 0xFE}, NO_RANGE}}, {{{0x40, 0x7E}, {0x80, 0xFE}, NO_RANGE}}},                // GBK
    {949, {{{0x81, 0xFE}, NO_RANGE}}, {{{0x41, 0x5A}, {0x61, 0x7A}, {0x81, 0xFE}}}},            // Unified Hangul
    {950, {{{0x81, 0xFE}, NO_RANGE}}, {{{0x40, 0x7E}, {0xA1, 0xFE}, NO_RANGE}}},                // Big5
};

// The names each code page goes by, upper case; the POSIX codesets of GB18030
// and Big5-HKSCS have the same pairs as far as ASCII bytes are concerned.
constexpr std::pair<std::string_view, int> NAMES[] = {
    {"CP932", 932},   {"SHIFT_JIS", 932}, {"SHIFT-JIS", 932},  {"SJIS", 932}, {"WINDOWS-31J", 932},
    {"MS_KANJI", 932}, {"CP936", 936},    {"GBK", 936},        {"GB18030", 936}, {"CP949", 949},
    {"UHC", 949},     {"CP950", 950},     {"BIG5", 950},       {"BIG5-HKSCS", 950},
};

constexpr std::string_view UTF8_NAMES[] = {"UTF-8", "UTF8", "CP65001"};

template <size_t N>
bool holds(const std::array<ByteRange, N>& ranges, uint8_t c) {
  return std::any_of(ranges.begin(), ranges.end(), [c](ByteRange r) { return c >= r.first && c <= r.second; });
}

const DoubleBytePage* page_of(int number) {
  for (const DoubleBytePage& page : PAGES) {
    if (page.number == number) return &page;
  }
  return nullptr;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

uint8_t byte_at(std::string_view text, size_t i) { return static_cast<uint8_t>(text[i]); }

// The length of the well-formed UTF-8 sequence at text[i], or 1 when there
// is none: no overlong form, no surrogate, nothing above U+10FFFF.
size_t utf8_size_at(std::string_view text, size_t i) {
  const uint8_t first = byte_at(text, i);
  size_t size = 1;
  uint8_t low = 0x80, high = 0xBF;  // the second byte's range
  if (first >= 0xC2 && first <= 0xDF) {
    size = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    size = 3;
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    size = 4;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  }
  if (size == 1 || i + size > text.size()) return 1;
  if (byte_at(text, i + 1) < low || byte_at(text, i + 1) > high) return 1;
  for (size_t k = 2; k < size; ++k) {
    if (byte_at(text, i + k) < 0x80 || byte_at(text, i + k) > 0xBF) return 1;
  }
  return size;
}

TextEncoding names_encoding;
TextEncoding console_text_encoding;

}  // namespace

TextEncoding TextEncoding::named(std::string_view codeset) {
  const std::string name = upper(codeset);
  TextEncoding encoding;
  encoding.utf8_ = std::find(std::begin(UTF8_NAMES), std::end(UTF8_NAMES), name) != std::end(UTF8_NAMES);
  for (const auto& [alias, number] : NAMES) {
    if (alias == name) encoding.code_page_ = number;
  }
  return encoding;
}

size_t TextEncoding::pair_size_at(std::string_view text, size_t i) const {
  const DoubleBytePage* page = page_of(code_page_);
  if (!page || i + 1 >= text.size()) return 1;
  return holds(page->lead, byte_at(text, i)) && holds(page->trail, byte_at(text, i + 1)) ? 2 : 1;
}

size_t TextEncoding::char_size_at(std::string_view text, size_t i) const {
  return utf8_ ? utf8_size_at(text, i) : pair_size_at(text, i);
}

size_t TextEncoding::find_first_of(std::string_view text, std::string_view bytes) const {
  for (size_t i = 0; i < text.size(); i += pair_size_at(text, i)) {
    if (pair_size_at(text, i) == 1 && bytes.find(text[i]) != std::string_view::npos) return i;
  }
  return std::string_view::npos;
}

const TextEncoding& name_encoding() { return names_encoding; }

const TextEncoding& console_encoding() { return console_text_encoding; }

void use_codesets(const HostCodesets& codesets) {
  names_encoding = TextEncoding::named(codesets.names);
  console_text_encoding = TextEncoding::named(codesets.console);
}
