// A count map whose keys are not texts (a task class, a trace level, a number), written as a JSON
// object with each key in its text form. Only written.
#pragma once

#include <map>
#include <string>

#include "base/src/json/record.hpp"

namespace dadur_persist::vuv::types {

template <class K, class V, std::string (*KeyText)(const K&)>
struct KeyedMapCodec {
  static std::expected<std::map<K, V>, dadur_base::json::Error> read(dadur_base::json::Reader& r) {
    return std::unexpected(r.invalid_type("a record the read model only writes"));
  }
  static void write(std::string& out, const std::map<K, V>& map) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : map) {
      if (!first) out += ',';
      first = false;
      dadur_base::json::write_string(out, KeyText(k));
      out += ':';
      dadur_base::json::Codec<V>::write(out, v);
    }
    out += '}';
  }
};

}  // namespace dadur_persist::vuv::types
