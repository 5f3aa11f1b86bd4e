#include "edge/content_messages.hpp"

#include "base/src/hex.hpp"
#include "base/src/json/codecs.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/record.hpp"

namespace dadur_edge::messages {

namespace json = dadur_base::json;
using json::field;
using json::Tag;

namespace {

// A digest with a direct value form (an array of 32 numbers).
struct DigestCodec {
  static std::expected<Sha256, json::Error> read(json::Reader& r) { return json::Codec<Sha256>::read(r); }
  static void write(std::string& out, const Sha256& v) { json::Codec<Sha256>::write(out, v); }
  static json::Value to_value(const Sha256& v) {
    json::Array a;
    a.reserve(v.size());
    for (auto b : v) a.emplace_back(b);
    return json::Value(std::move(a));
  }
};

constexpr std::array<std::string_view, 3> WITHDRAWAL_NAMES = {"content_miss", "integrity_failure", "timeout"};

}  // namespace

inline auto json_record(Tag<HintShape>) {
  return json::record<HintShape>("HintShape", field("max_body_bytes", &HintShape::max_body_bytes),
                                 field("prefer_chunked", &HintShape::prefer_chunked).or_default());
}
inline auto json_record(Tag<ContentFetch>) {
  return json::record<ContentFetch>("ContentFetch", field("sha256", &ContentFetch::sha256).with<DigestCodec>(),
                                    field("response_hint", &ContentFetch::response_hint));
}
inline auto json_record(Tag<AttestationRef>) {
  return json::record<AttestationRef>("AttestationRef", field("attestation_id", &AttestationRef::attestation_id),
                                      field("signing_key_id", &AttestationRef::signing_key_id));
}
inline auto json_record(Tag<ContentBody>) {
  return json::record<ContentBody>("ContentBody", field("sha256", &ContentBody::sha256).with<DigestCodec>(),
                                   field("bytes", &ContentBody::bytes),
                                   field("attestation_ref", &ContentBody::attestation_ref));
}
inline auto json_record(Tag<ContentBodyExternalProbe>) {
  using P = ContentBodyExternalProbe;
  return json::record<P>("ContentBodyExternalProbe", field("external_uri", &P::external_uri),
                         field("external_sha256_hex", &P::external_sha256_hex));
}
inline auto json_record(Tag<ContentMiss>) {
  return json::record<ContentMiss>("ContentMiss", field("sha256", &ContentMiss::sha256).with<DigestCodec>(),
                                   field("reason", &ContentMiss::reason));
}
inline auto json_record(Tag<BlobChunkFetch>) {
  using B = BlobChunkFetch;
  return json::record<B>("BlobChunkFetch", field("blob_sha256", &B::blob_sha256).with<DigestCodec>(),
                         field("chunk_sha256", &B::chunk_sha256).with<DigestCodec>(),
                         field("response_hint", &B::response_hint));
}
inline auto json_record(Tag<BlobChunkBody>) {
  using B = BlobChunkBody;
  return json::record<B>("BlobChunkBody", field("blob_sha256", &B::blob_sha256).with<DigestCodec>(),
                         field("chunk_sha256", &B::chunk_sha256).with<DigestCodec>(), field("bytes", &B::bytes));
}
inline auto json_record(Tag<BlobChunkMiss>) {
  using B = BlobChunkMiss;
  return json::record<B>("BlobChunkMiss", field("blob_sha256", &B::blob_sha256).with<DigestCodec>(),
                         field("chunk_sha256", &B::chunk_sha256).with<DigestCodec>(), field("reason", &B::reason));
}
inline auto json_record(Tag<InlineText>) { return json::record<InlineText>("InlineText", field("text", &InlineText::text)); }
inline auto json_record(Tag<RoririEventsResponse>) {
  using R = RoririEventsResponse;
  return json::record<R>("RoririEventsResponse", field("trace_events_inserted", &R::trace_events_inserted),
                         field("trace_llm_calls_inserted", &R::trace_llm_calls_inserted),
                         field("deduplicated", &R::deduplicated));
}
inline auto json_record(Tag<ServiceTokenRevokeRequest>) {
  using S = ServiceTokenRevokeRequest;
  return json::record<S>("ServiceTokenRevokeRequest", field("token", &S::token), field("reason", &S::reason),
                         field("revoked_by", &S::revoked_by));
}
inline auto json_enum(Tag<WithdrawalReason>) { return json::enumeration<WithdrawalReason>(WITHDRAWAL_NAMES); }
inline auto json_record(Tag<Withdraws>) {
  return json::record<Withdraws>("Withdraws", field("holder_key_id", &Withdraws::holder_key_id),
                                 field("sha256", &Withdraws::sha256).with<DigestCodec>(),
                                 field("withdrawal_reason", &Withdraws::withdrawal_reason),
                                 field("observed_at", &Withdraws::observed_at));
}

}  // namespace dadur_edge::messages

DADUR_JSON_DEFINE_RECORD_CODEC(dadur_edge::messages::HintShape)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_edge::messages::ContentFetch)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_edge::messages::AttestationRef)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_edge::messages::ContentBody)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_edge::messages::ContentBodyExternalProbe)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_edge::messages::ContentMiss)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_edge::messages::BlobChunkFetch)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_edge::messages::BlobChunkBody)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_edge::messages::BlobChunkMiss)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_edge::messages::InlineText)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_edge::messages::RoririEventsResponse)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_edge::messages::ServiceTokenRevokeRequest)
DADUR_JSON_DEFINE_ENUM_CODEC(dadur_edge::messages::WithdrawalReason)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_edge::messages::Withdraws)

namespace dadur_edge::messages {

std::expected<ContentBody, json::Error> content_body_from_text(std::string_view text) {
  return json::from_text<ContentBody>(text);
}
std::expected<ContentBodyExternalProbe, json::Error> content_body_external_from_text(std::string_view text) {
  return json::from_text<ContentBodyExternalProbe>(text);
}
std::expected<ContentMiss, json::Error> content_miss_from_text(std::string_view text) {
  return json::from_text<ContentMiss>(text);
}
std::expected<BlobChunkFetch, json::Error> blob_chunk_fetch_from_text(std::string_view text) {
  return json::from_text<BlobChunkFetch>(text);
}
std::expected<BlobChunkBody, json::Error> blob_chunk_body_from_text(std::string_view text) {
  return json::from_text<BlobChunkBody>(text);
}
std::expected<BlobChunkMiss, json::Error> blob_chunk_miss_from_text(std::string_view text) {
  return json::from_text<BlobChunkMiss>(text);
}
std::expected<InlineText, json::Error> inline_text_from_text(std::string_view text) {
  return json::from_text<InlineText>(text);
}
std::expected<ServiceTokenRevokeRequest, json::Error> service_token_revoke_request_from_bytes(
    dadur_base::ByteView bytes) {
  return json::from_text<ServiceTokenRevokeRequest>(dadur_base::as_chars(bytes));
}

dadur_base::Bytes roriri_events_response_to_bytes(const RoririEventsResponse& response) {
  return dadur_base::to_bytes(json::to_text(response));
}

bool is_external_content_body(std::string_view body_text) {
  auto value = json::parse(body_text);
  if (!value || !value->is_object()) return false;
  const auto* kind = value->find("kind");
  return kind != nullptr && kind->as_string() == std::optional<std::string_view>("external");
}

std::optional<Sha256> hex_to_sha256(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Sha256 out{};
  if (!dadur_base::hex::decode_into(text, out)) return std::nullopt;
  return out;
}

}  // namespace dadur_edge::messages
