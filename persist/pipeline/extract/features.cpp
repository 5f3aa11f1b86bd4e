#include "persist/pipeline/extract/features.hpp"

#include <array>
#include <string_view>

#include "base/src/json/write.hpp"
#include "persist/pipeline/json_fields.hpp"

namespace dadur_persist::pipeline::extract::features {

namespace json = dadur_base::json;

namespace {
constexpr std::array<std::string_view, 2> kModelKinds = {"Unknown", "Named"};
}  // namespace

std::expected<ModelClass, json::Error> ModelClassCodec::read(json::Reader& reader) {
  ModelClass m;
  auto status = json_fields::read_adjacently_tagged(
      reader, "ModelClass", kModelKinds, [&](std::size_t kind, json::Reader* value) -> json::Status {
        if (kind == 0) {
          if (value == nullptr) return {};
          return value->read_unit("unit variant ModelClass::Unknown");
        }
        if (value == nullptr) return std::unexpected(json::Error::missing_field("value"));
        auto name = value->read_string("a string");
        if (!name) return std::unexpected(name.error());
        m.named = std::string(*name);
        return {};
      });
  if (!status) return std::unexpected(status.error());
  return m;
}

void ModelClassCodec::write(std::string& out, const ModelClass& m) {
  if (!m.named) {
    out += R"({"kind":"Unknown"})";
    return;
  }
  out += R"({"kind":"Named","value":)";
  json::write_string(out, *m.named);
  out += '}';
}

json::Value ModelClassCodec::to_value(const ModelClass& m) {
  json::Object o;
  o.set("kind", json::Value(m.named ? "Named" : "Unknown"));
  if (m.named) o.set("value", json::Value(*m.named));
  return o;
}

}  // namespace dadur_persist::pipeline::extract::features
