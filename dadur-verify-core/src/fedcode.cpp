#include "dadur-verify-core/src/fedcode.hpp"

#include <fmt/format.h>

#include <array>
#include <tuple>

#include "base/src/base32.hpp"
#include "base/src/base64.hpp"
#include "base/src/debug_quote.hpp"
#include "base/src/result.hpp"
#include "base/src/utf8.hpp"
#include "dadur-verify-core/src/digest.hpp"
#include "dadur-verify-core/src/text_util.hpp"

namespace dadur_verify_core::fedcode {

using dadur_base::Bytes;
using dadur_base::ByteView;

namespace {

constexpr std::size_t MAX_FIELD = 255;
constexpr std::size_t MIN_PAYLOAD = 68;

bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The ASCII letters and digits among the Unicode lower-case mapping of `c`, in order; the
// mapping's other characters are reported as one non-ASCII character (0). Only A-Z, U+0130
// ("i" and a combining dot) and U+212A (the Kelvin sign, "k") lower-case to ASCII letters.
void lowercase_into(char32_t c, std::u32string& out) {
  if (c >= 'A' && c <= 'Z') {
    out.push_back(c - 'A' + 'a');
  } else if (c == 0x0130) {
    out.push_back(U'i');
    out.push_back(0x0307);
  } else if (c == 0x212A) {
    out.push_back(U'k');
  } else {
    out.push_back(c);
  }
}

constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    table[i] = crc;
  }
  return table;
}
constexpr auto CRC_TABLE = make_crc_table();

// The description of the first UTF-8 fault in `bytes`: "invalid utf-8 sequence of {n} bytes
// from index {i}" or, for a sequence cut short by the end, "incomplete utf-8 byte sequence from
// index {i}".
std::string utf8_fault(std::string_view bytes, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = b(at);
  std::size_t width = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) width = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  }
  std::size_t good = 1;  // bytes that belong to the sequence so far
  if (width != 0) {
    for (std::size_t k = 1; k < width; ++k) {
      if (at + k >= bytes.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", at);
      const unsigned char c = b(at + k);
      const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
      ++good;
    }
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, at);
}

// One length-prefixed UTF-8 field at `pos`; the text and the position after it.
std::expected<std::pair<std::string, std::size_t>, FedCodeError> read_length_prefixed(std::string_view buf,
                                                                                     std::size_t pos) {
  if (pos >= buf.size()) return std::unexpected(FedCodeError::malformed("truncated fedcode payload"));
  const std::size_t n = static_cast<unsigned char>(buf[pos]);
  if (buf.size() - pos - 1 < n)
    return std::unexpected(FedCodeError::malformed(fmt::format("declared field length {} exceeds buffer", n)));
  std::string_view text = buf.substr(pos + 1, n);
  if (auto bad = dadur_base::utf8::first_invalid(text))
    return std::unexpected(FedCodeError::malformed("field not UTF-8: " + utf8_fault(text, *bad)));
  return std::pair{std::string(text), pos + 1 + n};
}

// One optional field at `pos`: 0x00 is absent.
std::expected<std::pair<std::optional<std::string>, std::size_t>, FedCodeError> read_hint(std::string_view buf,
                                                                                          std::size_t pos) {
  if (pos >= buf.size()) return std::unexpected(FedCodeError::malformed("truncated fedcode payload"));
  if (buf[pos] == 0) return std::pair{std::optional<std::string>(), pos + 1};
  auto [text, next] = DADUR_TRY(read_length_prefixed(buf, pos));
  return std::pair{std::optional<std::string>(std::move(text)), next};
}

std::expected<void, FedCodeError> encode_hint(const std::optional<std::string>& hint, Bytes& out) {
  if (!hint || hint->empty()) {
    out.push_back(0);
    return {};
  }
  if (hint->size() > MAX_FIELD)
    return std::unexpected(FedCodeError::malformed(fmt::format("hint exceeds {} bytes ({})", MAX_FIELD, hint->size())));
  out.push_back(static_cast<std::uint8_t>(hint->size()));
  out.insert(out.end(), hint->begin(), hint->end());
  return {};
}

// The payload with its CRC, as unpadded base32.
std::expected<std::string, FedCodeError> encode_body(const FedCode& code) {
  if (code.key_id.size() > MAX_FIELD)
    return std::unexpected(
        FedCodeError::malformed(fmt::format("key_id exceeds {} bytes ({})", MAX_FIELD, code.key_id.size())));
  auto key = dadur_base::base64::decode(code.pubkey_base64, dadur_base::base64::Variant::Standard);
  if (!key) return std::unexpected(FedCodeError::malformed("pubkey is not valid base64: " + key.error().to_string()));
  if (key->size() != 32)
    return std::unexpected(FedCodeError::malformed(fmt::format("pubkey must be {} raw bytes, got {}", 32, key->size())));
  Bytes payload;
  payload.reserve(2 + 32 + 32 + 1 + code.key_id.size() + 3 + 2);
  payload.push_back(2);
  payload.push_back(static_cast<std::uint8_t>(code.kind + 1));
  const Hash32 digest = sha256(code.key_id);
  payload.insert(payload.end(), digest.begin(), digest.end());
  payload.insert(payload.end(), key->begin(), key->end());
  payload.push_back(static_cast<std::uint8_t>(code.key_id.size()));
  payload.insert(payload.end(), code.key_id.begin(), code.key_id.end());
  for (const auto* hint : {&code.hint1, &code.hint2, &code.hint3}) DADUR_TRY_VOID(encode_hint(*hint, payload));
  const std::uint16_t crc = crc16_ccitt_false(payload);
  payload.push_back(static_cast<std::uint8_t>(crc >> 8));
  payload.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  return b32_no_pad_encode(payload);
}

}  // namespace

std::string FedCodeError::to_string() const {
  switch (kind_) {
    case Kind::UnsupportedVersion: return "unsupported fedcode version: " + message_;
    case Kind::Malformed: return "malformed fedcode: " + message_;
    case Kind::ChecksumMismatch:
      return fmt::format("fedcode checksum mismatch: declared 0x{:04x}, computed 0x{:04x}", declared_, computed_);
  }
  return {};
}

std::string derive_key_id(std::string_view name, ByteView public_key) {
  std::string fingerprint = b32_no_pad_encode(sha256(public_key)).substr(0, 10);
  for (char& c : fingerprint) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);

  std::u32string lowered;
  std::size_t i = 0;
  while (i < name.size()) {
    auto d = dadur_base::utf8::decode_one(name, i);
    if (!d) {
      lowered.push_back(0xFFFD);
      ++i;
      continue;
    }
    lowercase_into(d->code_point, lowered);
    i += d->length;
  }
  std::string slug;
  for (char32_t c : lowered) {
    if (is_ascii_alnum(c)) {
      slug.push_back(static_cast<char>(c));
    } else if (!slug.empty() && slug.back() != '-') {
      slug.push_back('-');
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // (A slug never starts with "-": nothing is appended before the first letter or digit.)
  if (slug.empty()) return "id-" + fingerprint;
  return slug + "-" + fingerprint;
}

std::string b32_no_pad_encode(ByteView data) { return dadur_base::base32::encode(data, dadur_base::base32::Padding::Without); }

std::uint16_t crc16_ccitt_false(ByteView data) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t byte : data) crc = static_cast<std::uint16_t>((crc << 8) ^ CRC_TABLE[((crc >> 8) ^ byte) & 0xFF]);
  return crc;
}

std::expected<std::string, FedCodeError> encode(const FedCode& code) {
  const std::string body = DADUR_TRY(encode_body(code));
  std::string out(PREFIX_V2);
  for (std::size_t i = 0; i < body.size(); i += 4) {
    if (i) out += '-';
    out.append(body, i, 4);
  }
  return out;
}

std::expected<FedCode, FedCodeError> decode(std::string_view text) {
  // 1. Drop white space, upper-case ASCII letters.
  std::string s;
  s.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto d = dadur_base::utf8::decode_one(text, i);
    if (d && detail::is_unicode_whitespace(d->code_point)) {
      i += d->length;
      continue;
    }
    const std::size_t n = d ? d->length : 1;
    for (std::size_t k = 0; k < n; ++k) {
      char c = text[i + k];
      s.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    i += n;
  }
  // 2. The prefix, with or without its dashes; only the binary version byte decides the layout.
  std::string_view rest = s;
  bool matched = false;
  for (std::string_view prefix : {std::string_view("DADUR-V2-"), std::string_view("DADURV2"), std::string_view("DADUR-V1-"),
                                  std::string_view("DADURV1")}) {
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      matched = true;
      break;
    }
  }
  if (!matched)
    return std::unexpected(FedCodeError::malformed(fmt::format("not a DADUR fedcode (expected {} or {})",
                                                               dadur_base::debug_quote(PREFIX_V2),
                                                               dadur_base::debug_quote(PREFIX_V1))));
  // 3. The group dashes.
  std::string body;
  body.reserve(rest.size());
  for (char c : rest)
    if (c != '-') body.push_back(c);
  if (body.empty()) return std::unexpected(FedCodeError::malformed("no payload after prefix"));
  // 4. Base32, most significant bit first; left-over bits are ignored.
  Bytes payload;
  payload.reserve(body.size() * 5 / 8);
  std::uint32_t bits = 0;
  int nbits = 0;
  for (char c : body) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else
      return std::unexpected(FedCodeError::malformed(
          "invalid base32 char: " + dadur_base::debug_quote_char(static_cast<char32_t>(static_cast<unsigned char>(c)))));
    bits = (bits << 5) | static_cast<std::uint32_t>(v);
    nbits += 5;
    if (nbits >= 8) {
      nbits -= 8;
      payload.push_back(static_cast<std::uint8_t>((bits >> nbits) & 0xFF));
    }
  }
  // 5. Length, 6. checksum.
  if (payload.size() < MIN_PAYLOAD)
    return std::unexpected(FedCodeError::malformed(fmt::format("payload too short ({} bytes)", payload.size())));
  const std::size_t len = payload.size() - 2;
  const std::uint16_t declared = static_cast<std::uint16_t>((payload[len] << 8) | payload[len + 1]);
  const std::uint16_t computed = crc16_ccitt_false(ByteView(payload.data(), len));
  if (declared != computed) return std::unexpected(FedCodeError::checksum_mismatch(declared, computed));
  const std::string_view buf = dadur_base::as_chars(ByteView(payload.data(), len));
  // 7. Version and kind.
  std::size_t start;
  std::uint8_t kind;
  const std::uint8_t version = payload[0];
  if (version == 1) {
    start = 1;
    kind = 2;
  } else if (version == 2) {
    const std::uint8_t kind_byte = payload[1];
    if (kind_byte < 1 || kind_byte > 5)
      return std::unexpected(FedCodeError::malformed(fmt::format("unknown kind byte {}", kind_byte)));
    kind = static_cast<std::uint8_t>(kind_byte - 1);
    start = 2;
  } else {
    return std::unexpected(FedCodeError::unsupported_version(
        fmt::format("binary version 0x{:02x}; supported: 0x01 (node), 0x02", version)));
  }
  // 8. Key and key_id; 9. hints.
  if (buf.size() < start + 65) return std::unexpected(FedCodeError::malformed("truncated fedcode payload"));
  FedCode code;
  code.kind = kind;
  code.pubkey_base64 = dadur_base::base64::encode(ByteView(payload.data() + start + 32, 32));
  std::size_t pos = 0;
  std::tie(code.key_id, pos) = DADUR_TRY(read_length_prefixed(buf, start + 64));
  std::tie(code.hint1, pos) = DADUR_TRY(read_hint(buf, pos));
  std::tie(code.hint2, pos) = DADUR_TRY(read_hint(buf, pos));
  if (version == 2 && pos < buf.size()) std::tie(code.hint3, pos) = DADUR_TRY(read_hint(buf, pos));
  return code;
}

}  // namespace dadur_verify_core::fedcode
