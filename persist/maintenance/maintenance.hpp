// The maintenance component: retention policies, the retention pass and the maintenance runs
// (types.hpp, service.hpp, sqlite.hpp, postgres.hpp). Its one error type is here.
#pragma once

#include <string>
#include <string_view>

namespace dadur_persist::maintenance {

// Shown as the kind's prefix and the detail ("backend: DELETE incidents: ..."); the kind string
// ("maintenance_backend", "maintenance_invalid_argument", "maintenance_internal") is what the
// Python boundary maps.
struct Error {
  enum class Kind { Backend, InvalidArgument, Internal };
  Kind kind;
  std::string detail;

  std::string to_string() const;
  std::string_view kind_string() const;
  bool operator==(const Error&) const = default;
};

}  // namespace dadur_persist::maintenance
