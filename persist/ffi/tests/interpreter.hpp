// One embedded interpreter for the whole test binary, started before the first test and
// finalised after the last, whichever test files are linked in.
#pragma once

#include <gtest/gtest.h>

#include <pybind11/embed.h>

#include <optional>

namespace dadur_persist::ffi::testing_support {

class __attribute__((visibility("hidden"))) Interpreter : public ::testing::Environment {
 public:
  void SetUp() override { guard_.emplace(); }
  void TearDown() override { guard_.reset(); }

 private:
  std::optional<pybind11::scoped_interpreter> guard_;
};

inline ::testing::Environment* const INTERPRETER = ::testing::AddGlobalTestEnvironment(new Interpreter);

}  // namespace dadur_persist::ffi::testing_support
