// Codecs for values that JSON carries as text: byte strings in standard base64 or lowercase
// hex, and RFC 3339 date-times. Use them for record fields with `.with<...>()`; the date-time
// codec is also the default codec of rfc3339::Instant.
//
//   field("signature", &Rec::signature).with<json::Base64Codec>()   // Bytes as padded base64
//   field("digest", &Rec::digest).with<json::HexCodec>()            // Bytes as lowercase hex
//   field("signed_at", &Rec::signed_at)                              // rfc3339::Instant
//
// Text that does not decode fails with the decoder's own message, placed just after the string.
#pragma once

#include <expected>
#include <string>

#include "base/src/base64.hpp"
#include "base/src/bytes.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/record.hpp"
#include "base/src/rfc3339.hpp"

namespace dadur_base::json {

// Bytes as standard base64 with "=" padding, decoded strictly (canonical padding, no stray
// bits); a failure carries the decoder's text, e.g. "Invalid symbol 42, offset 3.".
struct Base64Codec {
  static std::expected<Bytes, Error> read(Reader& r) {
    auto s = r.read_string("a string");
    if (!s) return std::unexpected(s.error());
    auto b = base64::decode(*s, base64::Variant::Standard);
    if (!b) return std::unexpected(r.fix(Error::custom(b.error().to_string())));
    return std::move(*b);
  }
  static void write(std::string& out, const Bytes& v) { write_string(out, base64::encode(v)); }
  static Value to_value(const Bytes& v) { return Value(base64::encode(v)); }
};

// Bytes as hexadecimal: written in lower case; read in either case; a failure carries the
// decoder's text, e.g. "Invalid character 'g' at position 3".
struct HexCodec {
  static std::expected<Bytes, Error> read(Reader& r) {
    auto s = r.read_string("a string");
    if (!s) return std::unexpected(s.error());
    auto b = hex::decode(*s);
    if (!b) return std::unexpected(r.fix(Error::custom(b.error().to_string())));
    return std::move(*b);
  }
  static void write(std::string& out, const Bytes& v) { write_string(out, hex::encode(v)); }
  static Value to_value(const Bytes& v) { return Value(hex::encode(v)); }
};

// A UTC instant: read from "an RFC 3339 formatted date and time string" by the relaxed reader
// (a space or "t" between date and time, "UTC" as a zone, any offset, converted to UTC);
// written in UTC with "Z" and a fraction of 3, 6 or 9 digits only when it is not zero. A text
// that does not read fails with the date-time reader's reason ("premature end of input", ...).
template <>
struct Codec<rfc3339::Instant> {
  static constexpr std::string_view EXPECTING = "an RFC 3339 formatted date and time string";
  static std::expected<rfc3339::Instant, Error> read(Reader& r) {
    auto s = r.read_string(EXPECTING);
    if (!s) return std::unexpected(s.error());
    auto dt = rfc3339::parse_relaxed(*s);
    if (!dt) return std::unexpected(r.fix(Error::custom(std::string(rfc3339::to_string(dt.error())))));
    return dt->instant;
  }
  static void write(std::string& out, const rfc3339::Instant& v) { write_string(out, rfc3339::format(v)); }
  static Value to_value(const rfc3339::Instant& v) { return Value(rfc3339::format(v)); }
};

// The same instant read by the strict RFC 3339 reader (section 5.6 only).
struct StrictInstantCodec {
  static std::expected<rfc3339::Instant, Error> read(Reader& r) {
    auto s = r.read_string(Codec<rfc3339::Instant>::EXPECTING);
    if (!s) return std::unexpected(s.error());
    auto dt = rfc3339::parse_strict(*s);
    if (!dt) return std::unexpected(r.fix(Error::custom(std::string(rfc3339::to_string(dt.error())))));
    return dt->instant;
  }
  static void write(std::string& out, const rfc3339::Instant& v) { Codec<rfc3339::Instant>::write(out, v); }
  static Value to_value(const rfc3339::Instant& v) { return Codec<rfc3339::Instant>::to_value(v); }
};

}  // namespace dadur_base::json
