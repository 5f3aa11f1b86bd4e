#include "persist/vuv/types/codecs.hpp"

#include <charconv>
#include <cmath>

#include "base/src/json/write.hpp"

namespace dadur_persist::vuv::types {

namespace {

void digits(std::string& out, unsigned value, int width) {
  char buf[10];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

}  // namespace

void UtcInstantCodec::write(std::string& out, const dadur_base::rfc3339::Instant& v) {
  const auto c = dadur_base::rfc3339::to_civil(v);
  if (c.year < 0 || c.year > 9999 || c.nanos > 999'999'999) {
    dadur_base::json::Codec<dadur_base::rfc3339::Instant>::write(out, v);
    return;
  }
  out += '"';
  digits(out, static_cast<unsigned>(c.year), 4);
  out += '-';
  digits(out, c.month, 2);
  out += '-';
  digits(out, c.day, 2);
  out += 'T';
  digits(out, c.hour, 2);
  out += ':';
  digits(out, c.minute, 2);
  out += ':';
  digits(out, c.second, 2);
  if (c.nanos != 0) {
    out += '.';
    if (c.nanos % 1'000'000 == 0) {
      digits(out, c.nanos / 1'000'000, 3);
    } else if (c.nanos % 1'000 == 0) {
      digits(out, c.nanos / 1'000, 6);
    } else {
      digits(out, c.nanos, 9);
    }
  }
  out += "Z\"";
}

void PyFloatCodec::write(std::string& out, double v) {
  const double magnitude = std::fabs(v);
  if (!std::isfinite(v) || v == 0.0 || magnitude < 1e-4 || magnitude >= 1e16) {
    dadur_base::json::write_f64(out, v);
    return;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  if (text.find('.') == std::string_view::npos) out += ".0";
}

}  // namespace dadur_persist::vuv::types
