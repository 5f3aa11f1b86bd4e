#include "node/nodecode.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "base/src/base32.hpp"
#include "base/src/base64.hpp"
#include "base/src/debug_quote.hpp"
#include "base/src/overloaded.hpp"
#include "base/src/utf8.hpp"
#include "dadur-crypto/src/sha256.hpp"

namespace dadur_server::nodecode {

namespace {

NodeCodeError malformed(std::string text) { return {NodeCodeError::Malformed{std::move(text)}}; }

constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    table[i] = crc;
  }
  return table;
}
constexpr auto CRC_TABLE = make_crc_table();

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The input without white space, ASCII letters upper-cased.
std::string normalise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (auto d = dadur_base::utf8::decode_one(text, pos)) {
      if (!is_white_space(d->code_point)) {
        for (std::size_t i = 0; i < d->length; ++i) {
          const char c = text[pos + i];
          out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        }
      }
      pos += d->length;
    } else {
      out += text[pos++];
    }
  }
  return out;
}

// An unsigned 32-bit decimal with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

NodeCodeError unsupported_prefix(std::uint32_t version) {
  return {NodeCodeError::UnsupportedVersion{fmt::format("textual prefix V{}; this build supports V{}", version, VERSION)}};
}

// The body after a recognised prefix.
std::expected<std::string_view, NodeCodeError> strip_prefix(std::string_view text) {
  const NodeCodeError does_not_start =
      malformed(fmt::format("NodeCode does not start with \"{}\" (or its undashed equivalent)", PREFIX));
  if (text.size() < 7) return std::unexpected(does_not_start);
  if (text.starts_with("DADUR-V")) {
    const auto dash = text.find('-', 7);
    if (dash != std::string_view::npos) {
      const auto version = parse_u32(text.substr(7, dash - 7));
      if (!version) return std::unexpected(malformed("malformed DADUR-V<version>- prefix"));
      if (*version != VERSION) return std::unexpected(unsupported_prefix(*version));
      return text.substr(dash + 1);
    }
    return std::unexpected(does_not_start);
  }
  if (text.starts_with("KAVRIV")) {
    std::size_t end = 6;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == 6) return std::unexpected(does_not_start);
    const auto version = parse_u32(text.substr(6, end - 6));
    if (!version) return std::unexpected(malformed("malformed KAVRIV<version> prefix"));
    if (*version != VERSION) return std::unexpected(unsupported_prefix(*version));
    return text.substr(end);
  }
  return std::unexpected(does_not_start);
}

std::expected<dadur_base::Bytes, NodeCodeError> base32_decode(std::string_view body) {
  dadur_base::Bytes out;
  out.reserve(body.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char ch : body) {
    const auto c = static_cast<unsigned char>(ch);
    std::uint32_t v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      return std::unexpected(malformed("invalid base32 character: " + dadur_base::debug_quote_char(c)));
    }
    buffer = (buffer << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace

std::string NodeCodeError::to_string() const {
  return std::visit(dadur_base::Overloaded{
                        [](const UnsupportedVersion& e) { return "unsupported NodeCode version: " + e.text; },
                        [](const CrcMismatch& e) {
                          return fmt::format("NodeCode CRC mismatch (declared 0x{:04x}, computed 0x{:04x})", e.declared,
                                             e.computed);
                        },
                        [](const Malformed& e) { return "malformed NodeCode: " + e.text; },
                    },
                    value);
}

std::uint16_t crc16(dadur_base::ByteView data) {
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t byte : data) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ CRC_TABLE[((crc >> 8) ^ byte) & 0xFF]);
  }
  return crc;
}

std::expected<dadur_base::Bytes, NodeCodeError> encode_hint(const std::optional<std::string>& hint) {
  if (!hint || hint->empty()) return dadur_base::Bytes{0};
  if (hint->size() > MAX_FIELD_BYTES) {
    return std::unexpected(
        malformed(fmt::format("hint field exceeds {}-byte limit ({} bytes)", MAX_FIELD_BYTES, hint->size())));
  }
  dadur_base::Bytes out{static_cast<std::uint8_t>(hint->size())};
  out.insert(out.end(), hint->begin(), hint->end());
  return out;
}

std::expected<std::string, NodeCodeError> encode_body(const NodeCode& code) {
  if (code.key_id.size() > MAX_FIELD_BYTES) {
    return std::unexpected(
        malformed(fmt::format("key_id exceeds {}-byte limit ({} bytes)", MAX_FIELD_BYTES, code.key_id.size())));
  }
  auto key = dadur_base::base64::decode(code.pubkey_ed25519_base64);
  if (!key) return std::unexpected(malformed("pubkey_ed25519_base64 is not valid base64: " + key.error().to_string()));
  if (key->size() != 32) {
    return std::unexpected(malformed(fmt::format("pubkey_ed25519 must be {} raw bytes, got {}", 32, key->size())));
  }
  auto transport = encode_hint(code.transport_hint);
  if (!transport) return std::unexpected(std::move(transport.error()));
  auto alias = encode_hint(code.alias_hint);
  if (!alias) return std::unexpected(std::move(alias.error()));

  dadur_base::Bytes payload{VERSION};
  const auto digest = dadur_crypto::sha256(dadur_base::as_bytes(code.key_id));
  payload.insert(payload.end(), digest.begin(), digest.end());
  payload.insert(payload.end(), key->begin(), key->end());
  payload.push_back(static_cast<std::uint8_t>(code.key_id.size()));
  payload.insert(payload.end(), code.key_id.begin(), code.key_id.end());
  payload.insert(payload.end(), transport->begin(), transport->end());
  payload.insert(payload.end(), alias->begin(), alias->end());
  const std::uint16_t crc = crc16(payload);
  payload.push_back(static_cast<std::uint8_t>(crc >> 8));
  payload.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  return dadur_base::base32::encode(payload, dadur_base::base32::Padding::Without);
}

std::expected<std::string, NodeCodeError> encode(const NodeCode& code) {
  auto body = encode_body(code);
  if (!body) return body;
  std::string out(PREFIX);
  for (std::size_t i = 0; i < body->size(); i += 4) {
    if (i) out += '-';
    out.append(*body, i, 4);
  }
  return out;
}

std::expected<std::string, NodeCodeError> encode_qr(const NodeCode& code) {
  auto body = encode_body(code);
  if (!body) return body;
  return std::string(PREFIX) + *body;
}

std::expected<std::pair<std::string, std::size_t>, NodeCodeError> read_length_prefixed(dadur_base::ByteView bytes,
                                                                                       std::size_t end, std::size_t pos) {
  if (pos >= end) return std::unexpected(malformed("truncated NodeCode: missing length byte"));
  const std::size_t len = bytes[pos];
  if (pos + 1 + len > end) {
    return std::unexpected(
        malformed(fmt::format("truncated NodeCode: declared field length {} exceeds remaining buffer", len)));
  }
  std::string text(reinterpret_cast<const char*>(bytes.data()) + pos + 1, len);
  if (const auto bad = dadur_base::utf8::first_invalid(text)) {
    return std::unexpected(malformed(fmt::format("field is not valid UTF-8: invalid byte at offset {}", *bad)));
  }
  return std::pair{std::move(text), pos + 1 + len};
}

std::expected<NodeCode, NodeCodeError> decode(std::string_view text) {
  const std::string normalised = normalise(text);
  auto body_with_dashes = strip_prefix(normalised);
  if (!body_with_dashes) return std::unexpected(std::move(body_with_dashes.error()));
  std::string body;
  for (const char c : *body_with_dashes) {
    if (c != '-') body += c;
  }
  if (body.empty()) return std::unexpected(malformed("NodeCode has no payload after prefix"));
  auto payload = base32_decode(body);
  if (!payload) return std::unexpected(std::move(payload.error()));
  const std::size_t n = payload->size();
  if (n < MIN_PAYLOAD_BYTES) {
    return std::unexpected(
        malformed(fmt::format("NodeCode payload too short ({} bytes; need at least {})", n, MIN_PAYLOAD_BYTES)));
  }
  const auto& p = *payload;
  const std::uint16_t declared = static_cast<std::uint16_t>((p[n - 2] << 8) | p[n - 1]);
  const std::uint16_t computed = crc16(dadur_base::ByteView(p.data(), n - 2));
  if (declared != computed) return std::unexpected(NodeCodeError{NodeCodeError::CrcMismatch{declared, computed}});
  if (p[0] != VERSION) {
    return std::unexpected(NodeCodeError{NodeCodeError::UnsupportedVersion{
        fmt::format("binary version 0x{:02x}; this build supports 0x{:02x}", p[0], VERSION)}});
  }
  const std::size_t end = n - 2;
  std::size_t pos = 65;
  std::array<std::string, 3> fields;
  for (auto& field : fields) {
    auto read = read_length_prefixed(p, end, pos);
    if (!read) return std::unexpected(std::move(read.error()));
    field = std::move(read->first);
    pos = read->second;
  }
  if (pos != end) {
    return std::unexpected(
        malformed(fmt::format("NodeCode has trailing garbage after parsed fields ({} extra bytes)", end - pos)));
  }
  if (fields[0].empty()) return std::unexpected(malformed("decoded key_id is empty — NodeCode is malformed"));
  const auto digest = dadur_crypto::sha256(dadur_base::as_bytes(fields[0]));
  if (!std::equal(digest.begin(), digest.end(), p.begin() + 1)) {
    return std::unexpected(malformed("decoded key_id hash does not match key_id string — NodeCode is corrupt"));
  }
  NodeCode out;
  out.key_id = std::move(fields[0]);
  out.pubkey_ed25519_base64 = dadur_base::base64::encode(dadur_base::ByteView(p.data() + 33, 32));
  if (!fields[1].empty()) out.transport_hint = std::move(fields[1]);
  if (!fields[2].empty()) out.alias_hint = std::move(fields[2]);
  return out;
}

}  // namespace dadur_server::nodecode
