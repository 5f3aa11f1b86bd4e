// The single-precision number codec of record.hpp.
#include <charconv>
#include <cmath>

#include "base/src/json/record.hpp"

namespace dadur_base::json {
namespace {

// The magnitude from which a double rounds to an infinite float: the largest float plus half
// of its last place (a tie rounds to the even neighbour, which is infinity).
constexpr double F32_OVERFLOW = 0x1.ffffffp+127;

}  // namespace

std::expected<float, Error> Codec<float>::read(Reader& r) {
  auto n = r.read_number("f32");
  if (!n) return std::unexpected(n.error());
  switch (n->cls) {
    case NumberToken::Class::Unsigned: return static_cast<float>(n->u);
    case NumberToken::Class::Signed: return static_cast<float>(n->i);
    case NumberToken::Class::Float: break;
  }
  if (!(std::fabs(n->f) < F32_OVERFLOW))
    return std::unexpected(r.fix(Error::invalid_value(n->unexpected(), "a finite f32")));
  return static_cast<float>(n->f);
}

void Codec<float>::write(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The shortest digits of the float, read back as a double: the double nearest those few
  // digits prints as the same digits.
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  double shortest = 0;
  std::from_chars(buf, end, shortest);
  write_f64(out, shortest);
}

Value Codec<float>::to_value(float v) {
  if (!std::isfinite(v)) return Value();
  std::string text;
  write(text, v);
  return Value(*Number::from_text(text));
}

}  // namespace dadur_base::json
