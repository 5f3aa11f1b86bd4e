// The federation directory's key records in memory, for tests of the code that looks keys up.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "persist/verify/key_directory.hpp"

namespace verify_testing {

namespace kd = dadur_persist::verify::key_directory;

class MemoryKeyDirectory : public kd::KeyDirectory {
 public:
  std::map<std::string, kd::KeyRecord, std::less<>> records;
  // When set, every lookup fails with this text.
  std::optional<std::string> failure;

  std::expected<std::optional<kd::KeyRecord>, kd::DirectoryError> lookup_public_key(
      std::string_view key_id) const override {
    if (failure) return std::unexpected(kd::DirectoryError{*failure});
    auto it = records.find(key_id);
    if (it == records.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace verify_testing
