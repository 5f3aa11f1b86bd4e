#include "base/src/utf8_lossy.hpp"

#include "base/src/utf8.hpp"

namespace dadur_base::utf8 {
namespace {

// The length of the longest prefix of `text` (starting at `pos`) that begins a well-formed
// sequence, for one replacement character per maximal invalid subpart (at least 1).
std::size_t invalid_run(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) need = 1;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need && pos + len < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[pos + len]);
    if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) break;
    ++len;
  }
  return len;
}

}  // namespace

std::string to_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (auto d = decode_one(bytes, pos)) {
      out.append(bytes.substr(pos, d->length));
      pos += d->length;
    } else {
      append(out, U'\uFFFD');
      pos += invalid_run(bytes, pos);
    }
  }
  return out;
}

}  // namespace dadur_base::utf8
