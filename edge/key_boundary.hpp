// The key boundary an envelope stays within. The node builds none and interprets none: a
// received one is read, kept with the envelope and written back when its signature is checked.
//
// JSON: an object tagged by "kind": {"kind":"process"}, {"kind":"tenant","tenant_id":…},
// {"kind":"channel","channel_id":…}, {"kind":"cohort","cohort_id":…},
// {"kind":"data_class","class":…}; read with members in any order, others ignored, or as the
// array [kind, field].
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/json/error.hpp"
#include "base/src/json/fwd.hpp"

namespace dadur_edge::key_boundary {

struct Process {
  bool operator==(const Process&) const = default;
};
struct Tenant {
  std::string tenant_id;
  bool operator==(const Tenant&) const = default;
};
struct Channel {
  std::string channel_id;
  bool operator==(const Channel&) const = default;
};
// Unrelated to the Cohort of a cohort scope.
struct Cohort {
  std::string cohort_id;
  bool operator==(const Cohort&) const = default;
};
struct DataClass {
  std::string class_name;  // JSON member "class": free text
  bool operator==(const DataClass&) const = default;
};

using KeyBoundaryScope = std::variant<Process, Tenant, Channel, Cohort, DataClass>;

std::string to_json_text(const KeyBoundaryScope& scope);
std::expected<KeyBoundaryScope, dadur_base::json::Error> from_json_text(std::string_view text);

}  // namespace dadur_edge::key_boundary

namespace dadur_edge {
using key_boundary::KeyBoundaryScope;
}

DADUR_JSON_DECLARE_CODEC(dadur_edge::key_boundary::KeyBoundaryScope)
