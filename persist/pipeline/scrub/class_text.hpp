// The class text that the scrub patterns run on, and the PCRE2 character tables that go with it.
//
// Every scrub pattern runs in PCRE2's byte mode over a class text: ASCII characters stand for
// themselves and each other character is replaced by one stand-in byte for its class, so that
// one character is one byte. The character tables give the stand-ins the classes of the
// scrubber's dialect ("\w", "\d", "\s"); the patterns spell "\p{L}" as an ASCII range plus
// the letter stand-in. Matches are mapped back to byte offsets of the real text. This gives the
// dialect's Unicode semantics at byte-mode speed; a text that is all ASCII is its own class
// text. The classes of non-ASCII characters come from PCRE2's own Unicode tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dadur_persist::pipeline::scrub::class_text {

enum StandIn : unsigned char {
  kOther = 0x80,      // any other character
  kLetter = 0x81,     // \p{L}
  kDigit = 0x82,      // \p{Nd}
  kOtherWord = 0x83,  // other word characters: marks, connector punctuation, joiners, other alphabetics
  kSpace = 0x84,      // White_Space
};
// The letter stand-in as it is written inside a pattern's class.
inline constexpr std::string_view kLetterInPattern = "\\x81";

inline bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// A word character of a class text.
inline bool is_word_byte(unsigned char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_' || c == kLetter || c == kDigit || c == kOtherWord;
}

// PCRE2's character tables (the layout pcre2_maketables writes): the C locale for ASCII plus
// the stand-ins. Built once.
const unsigned char* character_tables();

bool is_ascii(std::string_view text);

// A text in the form the patterns run on. `text` must be valid UTF-8 and outlive this object
// (or be replaced through replace() and rebind()).
class ClassText {
 public:
  explicit ClassText(std::string_view text) : ClassText(text, is_ascii(text)) {}
  ClassText(std::string_view text, bool ascii);

  std::string_view bytes() const { return ascii_ ? text_ : std::string_view(classes_); }
  // The byte offset in the real text of class-text offset `at` (the text's size at the end).
  std::size_t real_offset(std::size_t at) const { return ascii_ ? at : offsets_[at]; }

  // Replaces the matches [begin, end) (class-text offsets, ascending, not overlapping) by the
  // ASCII token, in the real text and in this class text alike. Returns the new real text.
  std::string replace(const std::vector<std::pair<std::size_t, std::size_t>>& matches, std::string_view token);

  // Points the class text at the real text that replace() returned, once it is stored.
  void rebind(std::string_view text) { text_ = text; }

 private:
  std::string_view text_;
  bool ascii_;
  std::string classes_;
  std::vector<std::uint32_t> offsets_;
};

}  // namespace dadur_persist::pipeline::scrub::class_text
