// Helpers shared by the crypto tests: hex fixtures and the pyca/cryptography oracle.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/hex.hpp"
#include "testing/src/testing.hpp"

namespace dadur_crypto::testing {

inline dadur_base::Bytes unhex(std::string_view text) {
  auto bytes = dadur_base::hex::decode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(dadur_base::Bytes{});
}

inline std::string hex(dadur_base::ByteView bytes) { return dadur_base::hex::encode(bytes); }

// Runs `script` under `python`, feeding `input` on stdin, and returns its standard output split
// into whitespace-separated words.
inline std::vector<std::string> python_words(const std::string& python, const std::string& script,
                                             const std::string& input) {
  const std::string out = dadur_testing::run_python(python, script, input);
  std::istringstream words(out);
  std::vector<std::string> result;
  for (std::string w; words >> w;) result.push_back(w);
  return result;
}

// The same under the Python that has pyca/cryptography (use DADUR_REQUIRE_PYCA first).
inline std::vector<std::string> pyca(const std::string& script, const std::string& input = {}) {
  return python_words(dadur_testing::pyca_python(), script, input);
}

// The same under the distribution's Python (standard library only).
inline std::vector<std::string> system_py(const std::string& script, const std::string& input = {}) {
  return python_words(dadur_testing::system_python(), script, input);
}

}  // namespace dadur_crypto::testing
