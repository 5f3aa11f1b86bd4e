#include "persist/verify/canonical.hpp"

#include "base/src/json/canonical.hpp"
#include "base/src/json/value.hpp"
#include "dadur-verify-core/src/jcs.hpp"

namespace dadur_persist::verify::canonical {
namespace {

// Every producer starts its buffer with room for this many bytes.
constexpr std::size_t INITIAL_CAPACITY = 256;

Bytes python_dump(const Value& value) {
  std::string buffer;
  buffer.reserve(INITIAL_CAPACITY);
  write_value(buffer, value);
  return Bytes(buffer.begin(), buffer.end());
}

}  // namespace

const PythonJsonDumpsCanonicalizer PYTHON_CANON;
const JcsCanonicalizer JCS_CANON;

void write_value(std::string& buffer, const Value& value) { dadur_base::json::write_python_dump(buffer, value); }

void write_string(std::string& buffer, std::string_view text) {
  dadur_base::json::write_python_dump_string(buffer, text);
}

std::expected<Bytes, Error> PythonJsonDumpsCanonicalizer::canonicalize_value(const Value& value) const {
  return python_dump(value);
}

std::expected<Bytes, Error> JcsCanonicalizer::canonicalize_value(const Value& value) const {
  return vuv_produce_canonicalize(value);
}

std::expected<Bytes, Error> vuv_produce_canonicalize(const Value& value) {
  auto bytes = dadur_verify_core::jcs::canonicalize(value);
  if (!bytes) return std::unexpected(Error::canonicalization("jcs (rfc 8785): " + bytes.error().to_string()));
  return std::move(*bytes);
}

std::expected<Bytes, Error> canonicalize_envelope_for_signing(const Value& value) {
  const auto* object = value.as_object();
  if (object == nullptr || (!object->contains("signature") && !object->contains("signature_pqc"))) {
    return python_dump(value);
  }
  Value copy = value;
  copy.as_object()->erase("signature");
  copy.as_object()->erase("signature_pqc");
  return python_dump(copy);
}

dadur_crypto::Sha256Digest body_sha256(ByteView bytes) { return dadur_crypto::sha256(bytes); }

}  // namespace dadur_persist::verify::canonical
