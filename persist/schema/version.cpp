#include "persist/schema/version.hpp"

namespace dadur_persist::schema::version {

SchemaVersion SchemaVersion::parse_lenient(std::string_view text) {
  SchemaVersion v;
  for (std::string_view known : SUPPORTED_SCHEMA_VERSIONS) {
    if (text == known) {
      v.known_ = known.data();
      v.known_size_ = known.size();
      return v;
    }
  }
  v.known_ = nullptr;
  v.known_size_ = 0;
  v.owned_.assign(text);
  return v;
}

}  // namespace dadur_persist::schema::version
