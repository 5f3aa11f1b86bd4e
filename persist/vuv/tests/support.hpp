// Test support of the read model: Python as the independent reader of what we write.
#pragma once

#include <string>
#include <vector>

#include "testing/src/testing.hpp"

namespace dadur_persist::vuv::vuv_testing {

// The lines of a program's output, without their line ends.
inline std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Each text read by Python's json (object_pairs_hook keeps member order) and written back
// compactly; the texts Python gives, in order. A text Python cannot read fails the test.
inline std::vector<std::string> python_round_trip(const std::vector<std::string>& texts) {
  std::string input;
  for (const auto& t : texts) input += t + "\n";
  const std::string out = dadur_testing::run_python(dadur_testing::system_python(), R"(
import json, sys
from collections import OrderedDict
for line in sys.stdin.read().split("\n")[:-1]:
    value = json.loads(line, object_pairs_hook=OrderedDict)
    print(json.dumps(value, separators=(",", ":"), ensure_ascii=False, allow_nan=False))
)", input);
  return lines_of(out);
}

}  // namespace dadur_persist::vuv::vuv_testing
