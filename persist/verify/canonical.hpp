// The canonical byte forms over which traces, envelopes and rows are signed and hashed.
//
// The Python-dump form reproduces Python's json.dumps(value, sort_keys=True,
// separators=(",", ":"), ensure_ascii=True) byte for byte: members sorted by the UTF-8 bytes of
// their keys, no blanks, pure ASCII output (\uXXXX escapes in lowercase hex, surrogate pairs
// above U+FFFF) and every number written as the text it holds. It never fails.
//
// The RFC 8785 form is the verification core's (dadur_verify_core::jcs); it fails only on a
// number that overflows binary64.
//
// A verifier picks one of the two process-wide canonicalizers, PYTHON_CANON or JCS_CANON, and
// holds it by reference to the interface.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/src/bytes.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/verify/verify.hpp"

namespace dadur_base::json {
class Value;
}

namespace dadur_persist::verify::canonical {

using dadur_base::Bytes;
using dadur_base::ByteView;
using dadur_base::json::Value;

// Appends the Python-dump form of `value` to `buffer`.
void write_value(std::string& buffer, const Value& value);
// Appends `text` as a Python-dump string literal.
void write_string(std::string& buffer, std::string_view text);

class Canonicalizer {
 public:
  virtual ~Canonicalizer() = default;
  virtual std::expected<Bytes, Error> canonicalize_value(const Value& value) const = 0;
};

// The Python-dump form; never fails.
class PythonJsonDumpsCanonicalizer final : public Canonicalizer {
 public:
  std::expected<Bytes, Error> canonicalize_value(const Value& value) const override;
};

// The RFC 8785 form, as signatures are checked over it. A failure is Canonicalization
// "jcs (rfc 8785): " followed by the verification core's message, or by the refusal of a number
// whose text denotes another value than its canonical form ("9007199254740993", written
// 9007199254740992): the signature would cover a number other than the one stored. "0.1", "1.0",
// "-0" and "1e3" denote the values of their canonical forms and pass.
class JcsCanonicalizer final : public Canonicalizer {
 public:
  std::expected<Bytes, Error> canonicalize_value(const Value& value) const override;
};

extern const PythonJsonDumpsCanonicalizer PYTHON_CANON;
extern const JcsCanonicalizer JCS_CANON;

// The RFC 8785 bytes of records the node produces (attestations, owner bindings, its own key
// record) and of content-hash checks: JCS_CANON's bytes, without the number refusal.
std::expected<Bytes, Error> vuv_produce_canonicalize(const Value& value);

// The bytes an envelope's signatures cover: the Python-dump form of the value without its
// top-level "signature" and "signature_pqc" members (nested members of those names stay). A
// value that is not an object is written unchanged. Never fails.
std::expected<Bytes, Error> canonicalize_envelope_for_signing(const Value& value);

// The raw SHA-256 digest of a message body.
dadur_crypto::Sha256Digest body_sha256(ByteView bytes);

}  // namespace dadur_persist::verify::canonical
