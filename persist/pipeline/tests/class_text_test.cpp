#include <gtest/gtest.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <clocale>
#include <cstring>

#include "persist/pipeline/scrub/class_text.hpp"

namespace ct = dadur_persist::pipeline::scrub::class_text;

// Our tables follow the layout pcre2_maketables writes; for ASCII they must equal its C-locale
// tables byte for byte (case maps, class bitmaps, class flags).
TEST(ClassText, CharacterTablesMatchPcre2ForAscii) {
  std::setlocale(LC_CTYPE, "C");
  const unsigned char* reference = pcre2_maketables(nullptr);
  const unsigned char* ours = ct::character_tables();
  constexpr std::size_t kLcc = 0, kFcc = 256, kCbits = 512, kCtypes = 832;
  for (std::size_t c = 0; c < 128; ++c) {
    EXPECT_EQ(ours[kLcc + c], reference[kLcc + c]) << c;
    EXPECT_EQ(ours[kFcc + c], reference[kFcc + c]) << c;
    EXPECT_EQ(ours[kCtypes + c], reference[kCtypes + c]) << c;
  }
  for (std::size_t map = 0; map < 10; ++map)
    for (std::size_t byte = 0; byte < 16; ++byte)  // the bitmaps' first half covers 0..127
      EXPECT_EQ(ours[kCbits + map * 32 + byte], reference[kCbits + map * 32 + byte]) << map << ":" << byte;
  pcre2_maketables_free(nullptr, reference);
}

TEST(ClassText, StandInsAndOffsets) {
  // a, e + combining acute (letter, other word), Arabic-Indic one (digit), NBSP (space), emoji.
  std::string text = "a\u0065\u0301\u0661\u00a0\U0001F600z";
  ct::ClassText classes(text);
  EXPECT_EQ(classes.bytes(), std::string("ae") + char(ct::kOtherWord) + char(ct::kDigit) + char(ct::kSpace) +
                                 char(ct::kOther) + "z");
  EXPECT_EQ(classes.real_offset(2), 2u);
  EXPECT_EQ(classes.real_offset(4), 6u);
  EXPECT_EQ(classes.real_offset(7), text.size());

  auto replaced = classes.replace({{1, 3}, {5, 6}}, "[T]");
  EXPECT_EQ(replaced, "a[T]\u0661\u00a0[T]z");
  classes.rebind(replaced);
  EXPECT_EQ(classes.bytes(), std::string("a[T]") + char(ct::kDigit) + char(ct::kSpace) + "[T]z");
  EXPECT_EQ(classes.real_offset(4), 4u);
  EXPECT_EQ(classes.real_offset(5), 6u);
  EXPECT_EQ(classes.real_offset(10), replaced.size());

  ct::ClassText ascii("plain text");
  EXPECT_EQ(ascii.bytes(), "plain text");
  EXPECT_EQ(ascii.replace({{0, 5}}, "[X]"), "[X] text");
}
