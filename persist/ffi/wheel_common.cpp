#include "base/src/base64.hpp"
#include "base/src/json/write.hpp"
#include "persist/ffi/wheel.hpp"

namespace dadur_persist::ffi {

std::string b64(dadur_base::ByteView bytes) { return dadur_base::base64::encode(bytes); }

std::string string_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out += ',';
    first = false;
    dadur_base::json::write_string(out, name);
    out += ':';
    dadur_base::json::write_string(out, value);
  }
  out += '}';
  return out;
}

}  // namespace dadur_persist::ffi
