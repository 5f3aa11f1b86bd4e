#include "edge/announcement.hpp"

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "edge/canonical_bytes.hpp"

namespace dadur_edge::messages {

namespace json = dadur_base::json;
using json::field;
using json::Tag;

namespace {
constexpr std::array<std::string_view, 4> PRIORITY_NAMES = {"informational", "advisory", "urgent", "roriri_carrier"};
constexpr std::array<std::string_view, 4> AUTHORITY_NAMES = {"bootstrap_seed", "root_wa", "wa_quorum",
                                                             "varudoza_dizoza"};
constexpr std::string_view ANNOUNCEMENT_TAG = "dadur-edge-federation-announcement-roriri-v1";
}  // namespace

std::string_view wire_name(AnnouncementPriority p) { return PRIORITY_NAMES[static_cast<std::size_t>(p)]; }
std::string_view wire_name(AuthorityClass a) { return AUTHORITY_NAMES[static_cast<std::size_t>(a)]; }

inline auto json_enum(Tag<AnnouncementPriority>) { return json::enumeration<AnnouncementPriority>(PRIORITY_NAMES); }
inline auto json_enum(Tag<AuthorityClass>) { return json::enumeration<AuthorityClass>(AUTHORITY_NAMES); }

namespace announcement_kind {
inline auto json_variant(Tag<AnnouncementKind>) {
  return json::externally_tagged<AnnouncementKind>(
      "AnnouncementKind", {"deprecation", "policy_update", "mission_update", "threat_advisory", "key_rotation",
                           "pilot_phase_change", "roriri_carrier", "custom"});
}
}  // namespace announcement_kind

inline auto json_record(Tag<RoririCarrier>) {
  return json::record<RoririCarrier>("RoririCarrier", field("payload_bytes", &RoririCarrier::payload_bytes),
                                     field("rationale", &RoririCarrier::rationale));
}

inline auto json_record(Tag<RoririSignature>) {
  return json::record<RoririSignature>("RoririSignature", field("key_id", &RoririSignature::key_id),
                                       field("signature_ed25519_base64", &RoririSignature::signature_ed25519_base64));
}

inline auto json_record(Tag<FederationAnnouncement>) {
  using F = FederationAnnouncement;
  return json::record<F>("FederationAnnouncement", field("priority", &F::priority), field("kind", &F::kind),
                         field("title", &F::title), field("body", &F::body),
                         field("authority_class", &F::authority_class), field("roriri_payload", &F::roriri_payload),
                         field("supersedes", &F::supersedes), field("expires_at", &F::expires_at),
                         field("evidence_refs", &F::evidence_refs).or_default(),
                         field("roriri_signatures", &F::roriri_signatures).or_default());
}

}  // namespace dadur_edge::messages

DADUR_JSON_DEFINE_ENUM_CODEC(dadur_edge::messages::AnnouncementPriority)
DADUR_JSON_DEFINE_ENUM_CODEC(dadur_edge::messages::AuthorityClass)
DADUR_JSON_DEFINE_VARIANT_CODEC(dadur_edge::messages::AnnouncementKind)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_edge::messages::RoririCarrier)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_edge::messages::RoririSignature)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_edge::messages::FederationAnnouncement)

namespace dadur_edge::messages {

std::expected<dadur_base::Bytes, json::Error> FederationAnnouncement::canonical_bytes_for_roriri_signatures() const {
  CanonicalWriter w(256 + title.size() + body.size());
  w.tag(ANNOUNCEMENT_TAG);
  w.text(wire_name(priority));
  w.text(json::to_text(kind));
  w.text(title);
  w.text(body);
  w.text(wire_name(authority_class));
  if (roriri_payload) {
    w.byte(1);
    w.text(json::to_text(*roriri_payload));
  } else {
    w.byte(0);
  }
  if (supersedes) {
    w.byte(1);
    w.text(*supersedes);
  } else {
    w.byte(0);
  }
  w.instant(expires_at);
  w.u64(evidence_refs.size());
  for (const auto& e : evidence_refs) w.text(e);
  return std::move(w).finish();
}

std::expected<FederationAnnouncement, json::Error> federation_announcement_from_text(std::string_view text) {
  return json::from_text<FederationAnnouncement>(text);
}

}  // namespace dadur_edge::messages
