// The migration checksum is SipHash-1-3 with a zero key: CPython 3.11 hashes bytes with the
// same function when PYTHONHASHSEED=0 (as a signed value, -1 mapped to -2, b'' to 0).
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "base/src/hex.hpp"
#include "persist/store/migration_runner.hpp"
#include "persist/store/siphash.hpp"
#include "testing/src/testing.hpp"

namespace {

using dadur_persist::store::siphash13;

// CPython's hash() of the given byte strings (hex in, one decimal per line out).
std::vector<std::int64_t> python_hashes(const std::vector<std::string>& inputs) {
  std::string hex_lines;
  for (const auto& in : inputs) hex_lines += dadur_base::hex::encode(in) + "\n";
  auto r = dadur_testing::run_process(
      {dadur_testing::system_python(), "-c",
       "import sys\nfor line in sys.stdin.read().split('\\n'):\n    print(hash(bytes.fromhex(line)))\n"},
      hex_lines.substr(0, hex_lines.empty() ? 0 : hex_lines.size() - 1), {"PYTHONHASHSEED=0"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::int64_t> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) out.push_back(std::stoll(line));
  return out;
}

// CPython's view of a 64-bit hash.
std::int64_t as_python_hash(std::string_view data) {
  if (data.empty()) return 0;
  auto h = static_cast<std::int64_t>(siphash13(0, 0, dadur_base::as_bytes(data)));
  return h == -1 ? -2 : h;
}

TEST(Checksum, SipHash13MatchesCPythonBytesHash) {
  std::vector<std::string> inputs = {"", "a", "abcdefg", "abcdefgh", "abcdefghi", "0123456789abcdef",
                                     std::string(63, 'x'), std::string("\x00\xff\x80 binary", 10),
                                     "CREATE TABLE t (a INT);\n"};
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text.push_back(static_cast<char>(i * 7 + 3));
  inputs.push_back(long_text);
  const auto expected = python_hashes(inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(as_python_hash(inputs[i]), expected[i]) << "input #" << i;
  }
}

TEST(Checksum, MigrationChecksumCoversNameVersionAndText) {
  const std::string name = "trace_events";
  const std::string sql = "CREATE TABLE x (a INT);";
  // name, 0xFF, the version as 4 little-endian bytes, the text, 0xFF.
  std::string framed = name + "\xff" + std::string("\x01\x00\x00\x00", 4) + sql + "\xff";
  const auto expected = python_hashes({framed});
  ASSERT_EQ(expected.size(), 1u);
  const std::uint64_t ours = dadur_persist::store::migration::checksum(name, 1, sql);
  EXPECT_EQ(static_cast<std::int64_t>(ours), expected[0]);

  // One changed byte of the text, the name or the version changes it.
  EXPECT_NE(dadur_persist::store::migration::checksum(name, 1, "CREATE TABLE x (a INT) ;"), ours);
  EXPECT_NE(dadur_persist::store::migration::checksum("trace_eventz", 1, sql), ours);
  EXPECT_NE(dadur_persist::store::migration::checksum(name, 2, sql), ours);
}

}  // namespace
