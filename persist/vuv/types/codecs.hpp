// Writers of the values a page holds many of, straight into the output without building each
// text first: UTC instants ("YYYY-MM-DDTHH:MM:SS", a fraction of 3, 6 or 9 digits only when not
// zero, "Z": the text rfc3339::format gives) and floats (the shortest text that reads back, as
// Python writes it: "1.0" for whole numbers, exponents below 1e-4 and from 1e16, null when not
// finite). Both read like the layer's own codecs.
#pragma once

#include <string>

#include "base/src/json/codecs.hpp"
#include "base/src/rfc3339.hpp"

namespace dadur_persist::vuv::types {

struct UtcInstantCodec {
  static std::expected<dadur_base::rfc3339::Instant, dadur_base::json::Error> read(dadur_base::json::Reader& r) {
    return dadur_base::json::Codec<dadur_base::rfc3339::Instant>::read(r);
  }
  static void write(std::string& out, const dadur_base::rfc3339::Instant& v);
  static dadur_base::json::Value to_value(const dadur_base::rfc3339::Instant& v) {
    return dadur_base::json::Codec<dadur_base::rfc3339::Instant>::to_value(v);
  }
};

struct PyFloatCodec {
  static std::expected<double, dadur_base::json::Error> read(dadur_base::json::Reader& r) {
    return dadur_base::json::Codec<double>::read(r);
  }
  static void write(std::string& out, double v);
  static dadur_base::json::Value to_value(double v) { return dadur_base::json::Value::from_f64(v); }
};

}  // namespace dadur_persist::vuv::types
