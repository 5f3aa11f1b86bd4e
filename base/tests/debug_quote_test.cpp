#include <gtest/gtest.h>

#include "base/src/debug_quote.hpp"
#include "base/src/utf8.hpp"

using dadur_base::debug_quote;

TEST(DebugQuote, EscapesLikeTheMessagesExpect) {
  const std::pair<std::string, std::string> cases[] = {
      {"9.9", "\"9.9\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\0\t\r\n", 4), "\"\\0\\t\\r\\n\""},
      {"it's", "\"it's\""},
      {"\x07", "\"\\u{7}\""},
      {"\x7f", "\"\\u{7f}\""},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      {"zero\xe2\x80\x8bwidth", "\"zero\\u{200b}width\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_quote(in), out);
  EXPECT_EQ(dadur_base::debug_quote_char(U'\''), "'\\''");
  EXPECT_EQ(dadur_base::debug_quote_char(U'"'), "'\"'");
}

TEST(DebugQuote, Excerpts) {
  using dadur_base::prefix_on_char_boundary_or_whole;
  using dadur_base::utf8_prefix;
  EXPECT_EQ(prefix_on_char_boundary_or_whole("abcdef", 4), "abcd");
  EXPECT_EQ(prefix_on_char_boundary_or_whole("abc\xc3\xa9z", 4), "abc\xc3\xa9z");  // cut inside é: whole text
  EXPECT_EQ(utf8_prefix("abc\xc3\xa9z", 4), "abc");
  EXPECT_EQ(utf8_prefix("ab", 4), "ab");
}

TEST(Utf8, RejectsOverlongSurrogatesAndTruncation) {
  using dadur_base::utf8::first_invalid;
  EXPECT_FALSE(first_invalid("plain \xf0\x9f\x98\x80 text"));
  EXPECT_EQ(first_invalid("ab\xc0\xaf"), 2u);          // overlong "/"
  EXPECT_EQ(first_invalid("\xed\xa0\x80"), 0u);        // surrogate
  EXPECT_EQ(first_invalid("x\xe2\x82"), 1u);           // truncated
  EXPECT_EQ(first_invalid("\xf4\x90\x80\x80"), 0u);    // above U+10FFFF
}
