#include "edge/envelope.hpp"

#include "base/src/json/codecs.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/record.hpp"
#include "dadur-crypto/src/sha256.hpp"

namespace dadur_edge::messages {

namespace json = dadur_base::json;

namespace {

// The body: its exact text is read and written verbatim. Its value form is filled in by
// envelope_to_value, which reports a body that does not parse.
struct BodyCodec {
  static std::expected<BodyText, json::Error> read(json::Reader& r) {
    auto raw = r.read_raw();
    if (!raw) return std::unexpected(raw.error());
    return BodyText{std::move(*raw)};
  }
  static void write(std::string& out, const BodyText& body) { out += body.text; }
  static json::Value to_value(const BodyText&) { return json::Value(); }
};

// A fixed run of bytes as an array of numbers, with a direct value form.
template <std::size_t N>
struct ByteArrayCodec {
  using Array = std::array<std::uint8_t, N>;
  static std::expected<Array, json::Error> read(json::Reader& r) { return json::Codec<Array>::read(r); }
  static void write(std::string& out, const Array& v) { json::Codec<Array>::write(out, v); }
  static json::Value to_value(const Array& v) {
    json::Array a;
    a.reserve(N);
    for (auto b : v) a.emplace_back(b);
    return json::Value(std::move(a));
  }
};

}  // namespace

inline auto json_record(json::Tag<TestimonialWitness>) {
  using json::field;
  return json::record<TestimonialWitness>("TestimonialWitness", field("kind", &TestimonialWitness::kind),
                                          field("payload", &TestimonialWitness::payload),
                                          field("issuer_key_id", &TestimonialWitness::issuer_key_id),
                                          field("issued_at", &TestimonialWitness::issued_at));
}

inline auto json_record(json::Tag<EdgeEnvelope>) {
  using json::field;
  return json::record<EdgeEnvelope>(
      "EdgeEnvelope", field("edge_schema_version", &EdgeEnvelope::edge_schema_version),
      field("signing_key_id", &EdgeEnvelope::signing_key_id),
      field("destination_key_id", &EdgeEnvelope::destination_key_id),
      field("message_type", &EdgeEnvelope::message_type), field("sent_at", &EdgeEnvelope::sent_at),
      field("nonce", &EdgeEnvelope::nonce).with<ByteArrayCodec<16>>(),
      field("body", &EdgeEnvelope::body).with<BodyCodec>(), field("signature", &EdgeEnvelope::signature),
      field("signature_pqc", &EdgeEnvelope::signature_pqc),
      field("in_reply_to", &EdgeEnvelope::in_reply_to).with<ByteArrayCodec<32>>(),
      field("testimonial_witness", &EdgeEnvelope::testimonial_witness),
      field("key_boundary_scope", &EdgeEnvelope::key_boundary_scope),
      field("cohort_scope", &EdgeEnvelope::cohort_scope));
}

}  // namespace dadur_edge::messages

DADUR_JSON_DEFINE_RECORD_CODEC(dadur_edge::messages::TestimonialWitness)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_edge::messages::EdgeEnvelope)

namespace dadur_edge::messages {

std::string envelope_to_text(const EdgeEnvelope& envelope) {
  std::string out;
  out.reserve(envelope.body.text.size() + 320);
  json::Codec<EdgeEnvelope>::write(out, envelope);
  return out;
}

dadur_base::Bytes envelope_to_bytes(const EdgeEnvelope& envelope) {
  auto text = envelope_to_text(envelope);
  return dadur_base::Bytes(text.begin(), text.end());
}

std::expected<json::Value, json::Error> envelope_to_value(const EdgeEnvelope& envelope) {
  auto body = json::parse(envelope.body.text);
  if (!body) return std::unexpected(body.error());
  json::Value value = json::Codec<EdgeEnvelope>::to_value(envelope);
  value.as_object()->set("body", std::move(*body));
  return value;
}

std::expected<EdgeEnvelope, json::Error> envelope_from_text(std::string_view text) {
  return json::from_text<EdgeEnvelope>(text, json::ReadOptions::whole_document());
}

std::expected<EdgeEnvelope, json::Error> envelope_from_bytes(dadur_base::ByteView bytes) {
  return envelope_from_text(dadur_base::as_chars(bytes));
}

Digest envelope_body_sha256(const EdgeEnvelope& envelope) {
  return dadur_crypto::sha256(dadur_base::as_bytes(envelope.body.text));
}

}  // namespace dadur_edge::messages
