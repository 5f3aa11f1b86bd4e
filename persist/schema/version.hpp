// The trace schema version carried by a batch envelope and by each trace.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace dadur_persist::schema::version {

inline constexpr std::string_view SCHEMA_VERSION_LEGACY = "2.7.legacy";
inline constexpr std::string_view SCHEMA_VERSION_2_7_0 = "2.7.0";
inline constexpr std::string_view SCHEMA_VERSION_2_7_9 = "2.7.9";
inline constexpr std::string_view SCHEMA_VERSION_3_0_0 = "3.0.0";

// The versions a batch may declare, in the order messages and the Python module list them.
inline constexpr std::array<std::string_view, 4> SUPPORTED_SCHEMA_VERSIONS = {
    SCHEMA_VERSION_2_7_0, SCHEMA_VERSION_2_7_9, SCHEMA_VERSION_LEGACY, SCHEMA_VERSION_3_0_0};

// A version text. A known version refers to its built-in constant and owns nothing; any other
// text, the empty text included, is held as an owned copy. Two versions are equal when their
// texts are equal, however each is held.
class SchemaVersion {
 public:
  // "2.7.legacy", the version of a document that names none.
  SchemaVersion() : known_(SCHEMA_VERSION_LEGACY.data()), known_size_(SCHEMA_VERSION_LEGACY.size()) {}

  // The built-in constant for the four known texts (matched byte for byte), otherwise an
  // owned copy. Never fails: which versions a batch may use is decided by the batch check.
  static SchemaVersion parse_lenient(std::string_view text);

  std::string_view text() const { return known_ ? std::string_view(known_, known_size_) : std::string_view(owned_); }
  // True when the value refers to one of the built-in constants.
  bool is_builtin() const { return known_ != nullptr; }
  // True when the text is in SUPPORTED_SCHEMA_VERSIONS.
  bool is_supported() const { return is_builtin(); }

  friend bool operator==(const SchemaVersion& a, const SchemaVersion& b) { return a.text() == b.text(); }
  friend bool operator==(const SchemaVersion& a, std::string_view b) { return a.text() == b; }

 private:
  const char* known_ = nullptr;
  std::size_t known_size_ = 0;
  std::string owned_;
};

}  // namespace dadur_persist::schema::version

namespace dadur_persist::schema {
using version::SchemaVersion;
using version::SUPPORTED_SCHEMA_VERSIONS;
}  // namespace dadur_persist::schema
