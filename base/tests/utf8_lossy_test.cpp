// Lossy UTF-8 against Python's bytes.decode("utf-8", "replace").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/src/hex.hpp"
#include "base/src/utf8_lossy.hpp"
#include "testing/src/testing.hpp"

namespace {

TEST(Utf8Lossy, MatchesPythonReplace) {
  const std::vector<std::string> inputs = {
      "plain", "caf\xc3\xa9", "\xff", "a\xc3", "\xe2\x82", "\xe2\x82\xac\xe2", "\xed\xa0\x80", "\xf0\x9f\x98\x80",
      "\xf0\x9f\x98", "\xf4\x90\x80\x80", "\xc0\xaf", "\x80\x80x", "/tmp/seed-\xff\xfe.bin", "",
  };
  std::string input, ours;
  for (const auto& s : inputs) {
    input += dadur_base::hex::encode(s) + "\n";
    ours += dadur_base::hex::encode(dadur_base::utf8::to_lossy(s)) + "\n";
  }
  const std::string python = dadur_testing::run_python(dadur_testing::system_python(), R"(
import sys
for line in sys.stdin.read().split("\n")[:-1]:
    print(bytes.fromhex(line).decode("utf-8", "replace").encode("utf-8").hex())
)",
                                                       input);
  EXPECT_EQ(ours, python);
}

TEST(Utf8Lossy, PathsKeepValidText) {
  EXPECT_EQ(dadur_base::utf8::path_to_lossy("/home/\xc3\xa9/seed"), "/home/\xc3\xa9/seed");
  EXPECT_EQ(dadur_base::utf8::path_to_lossy("/home/\xff/seed"), "/home/\xef\xbf\xbd/seed");
}

}  // namespace
