// Runs the independent Python model of the wire objects (testing/python/dadezaver_ref.py)
// under the distribution's Python, which has python3-cryptography and python3-msgpack.
#pragma once

#include <string>

#include "testing/src/testing.hpp"

namespace dadezaver_core::testutil {

inline std::string run_ref(const std::string& body, const std::string& input = {}) {
  const std::string prelude = "import sys, json\nsys.dont_write_bytecode = True\nsys.path.insert(0, " +
                              std::string("'") + (dadur_testing::source_dir() / "testing" / "python").string() +
                              "')\nimport dadezaver_ref as r\nh = bytes.fromhex\n";
  return dadur_testing::run_python(dadur_testing::system_python(), prelude + body, input);
}

inline std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace dadezaver_core::testutil
