#include "persist/pipeline/scrub/class_text.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/src/utf8.hpp"

namespace dadur_persist::pipeline::scrub::class_text {

// PCRE2's character tables (the layout pcre2_maketables writes): case maps, class bitmaps and
// per-byte class flags; the C locale for ASCII plus the stand-ins.
const unsigned char* character_tables() {
  static const auto tables = [] {
    constexpr std::size_t kLcc = 0, kFcc = 256, kCbits = 512, kCtypes = 832, kLength = 1088;
    constexpr std::size_t kSpaceBits = 0, kXdigit = 32, kDigitBits = 64, kUpper = 96, kLower = 128, kWord = 160,
                          kGraph = 192, kPrint = 224, kPunct = 256, kCntrl = 288;
    constexpr unsigned char kCtypeSpace = 0x01, kCtypeLetter = 0x02, kCtypeLower = 0x04, kCtypeDigit = 0x08,
                            kCtypeWord = 0x10;
    std::array<unsigned char, kLength> t{};
    auto set_bit = [&](std::size_t map, unsigned c) { t[kCbits + map + c / 8] |= static_cast<unsigned char>(1u << (c % 8)); };
    for (unsigned c = 0; c < 256; ++c) {
      bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = is_ascii_digit(static_cast<unsigned char>(c));
      bool space = (c >= 0x09 && c <= 0x0D) || c == ' ';
      bool xdigit = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      bool graph = c > 0x20 && c < 0x7F, print = c >= 0x20 && c < 0x7F, cntrl = c < 0x20 || c == 0x7F;
      bool punct = graph && !upper && !lower && !digit;
      bool word = upper || lower || digit || c == '_';
      if (c == kLetter || c == kDigit || c == kOtherWord) word = true;
      if (c == kDigit) digit = true;
      if (c == kSpace) space = true;
      t[kLcc + c] = static_cast<unsigned char>(upper ? c + 32 : c);
      t[kFcc + c] = static_cast<unsigned char>(upper ? c + 32 : lower ? c - 32 : c);
      if (space) set_bit(kSpaceBits, c);
      if (xdigit) set_bit(kXdigit, c);
      if (digit) set_bit(kDigitBits, c);
      if (upper) set_bit(kUpper, c);
      if (lower) set_bit(kLower, c);
      if (word) set_bit(kWord, c);
      if (graph) set_bit(kGraph, c);
      if (print) set_bit(kPrint, c);
      if (punct) set_bit(kPunct, c);
      if (cntrl) set_bit(kCntrl, c);
      t[kCtypes + c] = static_cast<unsigned char>((space ? kCtypeSpace : 0) | (upper || lower ? kCtypeLetter : 0) |
                                                  (lower ? kCtypeLower : 0) | (digit ? kCtypeDigit : 0) |
                                                  (word ? kCtypeWord : 0));
    }
    return t;
  }();
  return tables.data();
}

namespace {

// The class of every non-ASCII code point, taken from PCRE2's own Unicode tables one block of
// 256 code points at a time, on first need, and kept for the life of the process.
class CharClasses {
 public:
  unsigned char of(char32_t cp) {
    auto& slot = blocks_[cp >> 8];
    const unsigned char* block = slot.load(std::memory_order_acquire);
    if (block == nullptr) {
      auto* fresh = build(cp >> 8);
      const unsigned char* expected = nullptr;
      if (slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
        block = fresh;
      } else {
        delete[] fresh;
        block = expected;
      }
    }
    return block[cp & 0xFF];
  }

 private:
  static unsigned char* build(std::uint32_t block_index) {
    static pcre2_code* const classifier = [] {
      constexpr std::string_view kClasses =
          "(\\p{White_Space})|(\\p{L})|(\\p{Nd})|([\\p{Alphabetic}\\p{M}\\p{Pc}\\p{Join_Control}])";
      int error = 0;
      PCRE2_SIZE offset = 0;
      auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kClasses.data()), kClasses.size(),
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &error, &offset, nullptr);
      if (code == nullptr) std::abort();  // a fixed pattern; cannot fail
      pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
      return code;
    }();
    static constexpr unsigned char kByGroup[] = {kOther, kSpace, kLetter, kDigit, kOtherWord};
    auto* block = new unsigned char[256];
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(classifier, nullptr);
    for (std::uint32_t low = 0; low < 256; ++low) {
      char32_t cp = (block_index << 8) | low;
      block[low] = kOther;
      if (cp < 0x80 || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
      std::string utf8;
      dadur_base::utf8::append(utf8, cp);
      int rc = pcre2_match(classifier, reinterpret_cast<PCRE2_SPTR>(utf8.data()), utf8.size(), 0, 0, data, nullptr);
      if (rc > 1 && rc <= 5) block[low] = kByGroup[rc - 1];
    }
    pcre2_match_data_free(data);
    return block;
  }

  std::atomic<const unsigned char*> blocks_[0x110000 >> 8] = {};
};

CharClasses& char_classes() {
  static CharClasses classes;
  return classes;
}

}  // namespace

bool is_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  return true;
}

ClassText::ClassText(std::string_view text, bool ascii) : text_(text), ascii_(ascii) {
  if (ascii_) return;
  classes_.resize(text.size());
  offsets_.resize(text.size() + 1);
  auto& classes = char_classes();
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    offsets_[n] = static_cast<std::uint32_t>(i);
    if (c < 0x80) {
      classes_[n++] = static_cast<char>(c);
      ++i;
      continue;
    }
    auto d = dadur_base::utf8::decode_one(text, i);  // valid UTF-8 by contract
    classes_[n++] = static_cast<char>(d ? classes.of(d->code_point) : static_cast<unsigned char>(kOther));
    i += d ? d->length : 1;
  }
  offsets_[n] = static_cast<std::uint32_t>(text.size());
  classes_.resize(n);
  offsets_.resize(n + 1);
}

std::string ClassText::replace(const std::vector<std::pair<std::size_t, std::size_t>>& matches, std::string_view token) {
  std::string out;
  out.reserve(text_.size());
  if (ascii_) {
    std::size_t copied = 0;
    for (auto [b, e] : matches) {
      out.append(text_, copied, b - copied);
      out += token;
      copied = e;
    }
    out.append(text_, copied, std::string_view::npos);
    text_ = {};
    return out;
  }
  std::size_t removed = 0;
  for (auto [b, e] : matches) removed += e - b;
  std::size_t size = classes_.size() - removed + matches.size() * token.size();
  std::string classes(size, '\0');
  std::vector<std::uint32_t> offsets(size + 1);
  std::size_t copied = 0, n = 0;  // class-text offsets in the old and the new class text
  auto keep = [&](std::size_t from, std::size_t to) {
    std::size_t real_from = offsets_[from], real_to = offsets_[to];
    auto shift = static_cast<std::uint32_t>(out.size() - real_from);  // wraps as intended
    out.append(text_, real_from, real_to - real_from);
    std::memcpy(classes.data() + n, classes_.data() + from, to - from);
    for (std::size_t k = from; k < to; ++k) offsets[n++] = offsets_[k] + shift;
  };
  for (auto [b, e] : matches) {
    keep(copied, b);
    std::memcpy(classes.data() + n, token.data(), token.size());
    for (std::size_t k = 0; k < token.size(); ++k) offsets[n++] = static_cast<std::uint32_t>(out.size() + k);
    out += token;
    copied = e;
  }
  keep(copied, classes_.size());
  offsets[n] = static_cast<std::uint32_t>(out.size());
  classes_ = std::move(classes);
  offsets_ = std::move(offsets);
  text_ = {};
  return out;
}

}  // namespace dadur_persist::pipeline::scrub::class_text
