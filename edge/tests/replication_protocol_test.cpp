// Replication messages and frames: the JSON form, reading it back from text that Python's json
// module wrote (members reordered, tag last, extra members), the refusals, and the frame checks.
#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "base/src/json/parse.hpp"

#include "edge/replication/wire_frame.hpp"
#include "edge/tests/replication_support.hpp"
#include "testing/src/testing.hpp"

namespace dadur_edge {
namespace {

using namespace replication_testing;

std::vector<std::uint8_t> frame(std::string_view head, std::string_view json) {
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

std::string decode_text(const std::vector<std::uint8_t>& payload) {
  auto r = wire_frame::try_unwrap(payload);
  if (!r) return "not a frame";
  if (!*r) return r->error().to_string();
  return "ok";
}

TEST(ReplicationProtocolTest, KindsNamesAndVersions) {
  const std::vector<std::tuple<EnvelopeKind, std::string, std::string, int>> table = {
      {EnvelopeKind::Key, "key", "Key", 1},
      {EnvelopeKind::Attestation, "attestation", "Attestation", 1},
      {EnvelopeKind::Revocation, "revocation", "Revocation", 1},
      {EnvelopeKind::IdentityOccurrence, "identity_occurrence", "IdentityOccurrence", 1},
      {EnvelopeKind::Family, "family", "Family", 1},
      {EnvelopeKind::Community, "community", "Community", 1},
      {EnvelopeKind::IdentityOccurrenceRevocation, "identity_occurrence_revocation", "IdentityOccurrenceRevocation", 1},
      {EnvelopeKind::FamilyMembershipRevocation, "family_membership_revocation", "FamilyMembershipRevocation", 1},
      {EnvelopeKind::CommunityMembershipRevocation, "community_membership_revocation", "CommunityMembershipRevocation", 1},
      {EnvelopeKind::LocationProof, "location_proof", "LocationProof", 1},
      {EnvelopeKind::Organization, "organization", "Organization", 2},
      {EnvelopeKind::OrgMembership, "org_membership", "OrgMembership", 2},
      {EnvelopeKind::PartnerRecord, "partner_record", "PartnerRecord", 2},
  };
  ASSERT_EQ(all_kinds().size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& [kind, wire, display, version] = table[i];
    EXPECT_EQ(all_kinds()[i], kind);
    EXPECT_EQ(wire_name(kind), wire);
    EXPECT_EQ(display_name(kind), display);
    EXPECT_EQ(frame_version_for(kind), version) << wire;
    EXPECT_EQ(kind_from_wire(wire), kind);
  }
  EXPECT_FALSE(kind_from_wire("Key"));
}

TEST(ReplicationProtocolTest, WritesTheCompactForm) {
  ReplicationMessage fetch{FetchMessage{EnvelopeKind::OrgMembership, {}}};
  const auto b = fetch.to_bytes();
  EXPECT_EQ(std::string(b.begin(), b.end()), R"({"type":"fetch","kind":"org_membership","want":[]})");
  EnvelopeHash h{};
  h[0] = 255;
  h[31] = 7;
  ReplicationMessage summary{SummaryMessage{EnvelopeKind::Key, {EnvelopeRef{h, 42}}}};
  const auto s = summary.to_bytes();
  std::string zeros;
  for (int i = 0; i < 30; ++i) zeros += ",0";
  EXPECT_EQ(std::string(s.begin(), s.end()),
            R"({"type":"summary","kind":"key","refs":[{"envelope_hash":[255)" + zeros + R"(,7],"seq":42}]})");
  ReplicationMessage deliver{DeliverMessage{EnvelopeKind::Family, {{}, {1, 2}}}};
  const auto d = deliver.to_bytes();
  EXPECT_EQ(std::string(d.begin(), d.end()), R"({"type":"deliver","kind":"family","envelopes":[[],[1,2]]})");
}

TEST(ReplicationProtocolTest, RoundTripsEveryVariantAtBothVersions) {
  const std::vector<ReplicationMessage> messages = {
      {SummaryMessage{EnvelopeKind::Key, {}}},
      {SummaryMessage{EnvelopeKind::Attestation, {EnvelopeRef{filled(1), 0}, EnvelopeRef{filled(2), UINT64_MAX}}}},
      {DiffMessage{EnvelopeKind::Revocation, {}}},
      {DiffMessage{EnvelopeKind::LocationProof, {filled(3), filled(3)}}},
      {FetchMessage{EnvelopeKind::PartnerRecord, {filled(9)}}},
      {FetchMessage{EnvelopeKind::Community, {}}},
      {DeliverMessage{EnvelopeKind::Organization, {}}},
      {DeliverMessage{EnvelopeKind::OrgMembership, {{}, {0, 255, 10}}}},
  };
  for (const auto& m : messages) {
    for (std::uint8_t version : {1, 2}) {
      auto framed = wire_frame::wrap_at_version(m, version);
      EXPECT_EQ(framed[4], version);
      auto back = wire_frame::try_unwrap(framed);
      ASSERT_TRUE(back && *back) << decode_text(framed);
      EXPECT_EQ(**back, m);
    }
  }
}

// Texts written by Python's json module, in the shapes a foreign writer may choose.
TEST(ReplicationProtocolTest, ReadsWhatPythonWrites) {
  const std::string script = R"PY(
import json, sys
h = list(range(32))
cases = [
  ("tag_last", {"kind": "family", "refs": [], "type": "summary"}, "ok"),
  ("reordered_ref", {"refs": [{"seq": 5, "envelope_hash": h}], "type": "summary", "kind": "key"}, "ok"),
  ("extra_key", {"type": "diff", "note": "hello", "kind": "revocation", "want": [h]}, "ok"),
  ("spaced", None, "ok"),
  ("hash_31", {"type": "diff", "kind": "key", "want": [h[:31]]}, "err"),
  ("hash_33", {"type": "fetch", "kind": "key", "want": [h + [0]]}, "err"),
  ("byte_256", {"type": "deliver", "kind": "key", "envelopes": [[256]]}, "err"),
  ("no_refs", {"type": "summary", "kind": "key"}, "err"),
  ("bad_kind", {"type": "summary", "kind": "Key", "refs": []}, "err"),
  ("bad_type", {"type": "push", "kind": "key", "refs": []}, "err"),
  ("no_type", {"kind": "key", "refs": []}, "err"),
  ("negative_seq", {"type": "summary", "kind": "key", "refs": [{"envelope_hash": h, "seq": -1}]}, "err"),
]
for name, obj, want in cases:
    text = json.dumps(obj, indent=1) if obj is not None else json.dumps({"type": "fetch", "kind": "key", "want": []}, indent=2) + "\n "
    sys.stdout.write(name + "\t" + want + "\t" + json.dumps(text) + "\n")
)PY";
  const std::string out = dadur_testing::run_python(dadur_testing::system_python(), script);
  std::istringstream lines(out);
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    const auto t1 = line.find('\t');
    const auto t2 = line.find('\t', t1 + 1);
    const std::string name = line.substr(0, t1);
    const std::string want = line.substr(t1 + 1, t2 - t1 - 1);
    auto text = dadur_base::json::parse(line.substr(t2 + 1)).value();
    const std::string json(*text.as_string());
    auto decoded = ReplicationMessage::from_bytes(json);
    EXPECT_EQ(decoded.has_value(), want == "ok") << name << ": " << (decoded ? "" : decoded.error().to_string());
    if (decoded && name == "tag_last") {
      EXPECT_EQ(*decoded, (ReplicationMessage{SummaryMessage{EnvelopeKind::Family, {}}}));
    }
    if (decoded && name == "reordered_ref") {
      const auto& refs = std::get<SummaryMessage>(decoded->value).refs;
      ASSERT_EQ(refs.size(), 1u);
      EXPECT_EQ(refs[0].seq, 5u);
      EXPECT_EQ(refs[0].envelope_hash[31], 31);
    }
    if (!decoded) {
      EXPECT_TRUE(decoded.error().to_string().starts_with("replication message decode failed: ")) << name;
    }
    ++seen;
  }
  EXPECT_EQ(seen, 12);
}

TEST(ReplicationProtocolTest, RefusesRepeatedMembersAndTrailingText) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {R"({"type":"summary","kind":"key","kind":"key","refs":[]})", "duplicate field `kind`"},
      {R"({"type":"summary","type":"summary","kind":"key","refs":[]})", "duplicate field `type`"},
      {R"({"type":"diff","kind":"key","want":[],"want":[]})", "duplicate field `want`"},
      {R"({"type":"diff","kind":"key","want":[]} x)", "trailing characters"},
      {R"({"type":"push","kind":"key","want":[]})",
       "unknown variant `push`, expected one of `summary`, `diff`, `fetch` or `deliver`"},
      {R"([])", "expected a JSON object"},
  };
  for (const auto& [text, fragment] : table) {
    auto r = ReplicationMessage::from_bytes(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().to_string().find(fragment), std::string::npos) << r.error().to_string();
  }
  auto kind = ReplicationMessage::from_bytes(R"({"type":"diff","kind":"nope","want":[]})");
  ASSERT_FALSE(kind);
  EXPECT_NE(kind.error().to_string().find("`key`, `attestation`"), std::string::npos);
  EXPECT_NE(kind.error().to_string().find("`org_membership` or `partner_record`"), std::string::npos);
  // Delivered byte arrays, read by their own scanner.
  const std::vector<std::pair<std::string, std::string>> deliveries = {
      {R"({"type":"deliver","kind":"key","envelopes":[ [1 , 2] , [ ] ]})", "ok"},
      {R"({"envelopes":[[0,255]],"kind":"key","note":{"envelopes":[[999]]},"type":"deliver"})", "ok"},
      {R"({"type":"deliver","kind":"key","envelopes":[[-1]]})", "err"},
      {R"({"type":"deliver","kind":"key","envelopes":[[1.0]]})", "err"},
      {R"({"type":"deliver","kind":"key","envelopes":[[1e2]]})", "err"},
      {R"({"type":"deliver","kind":"key","envelopes":[[256]]})", "err"},
      {R"({"type":"deliver","kind":"key","envelopes":[1]})", "err"},
      {R"({"type":"deliver","kind":"key","envelopes":"x"})", "err"},
      {R"({"type":"deliver","kind":"key","envelopes":[],"envelopes":[]})", "err"},
      {R"({"type":"deliver","kind":"key","envelopes":[[1]])", "err"},
  };
  for (const auto& [text, want] : deliveries) {
    auto r = ReplicationMessage::from_bytes(text);
    EXPECT_EQ(r.has_value(), want == "ok") << text << (r ? "" : " " + r.error().to_string());
  }
  auto first = ReplicationMessage::from_bytes(deliveries[0].first);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<DeliverMessage>(first->value).envelopes,
            (std::vector<std::vector<std::uint8_t>>{{1, 2}, {}}));
  auto second = ReplicationMessage::from_bytes(deliveries[1].first);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<DeliverMessage>(second->value).envelopes, (std::vector<std::vector<std::uint8_t>>{{0, 255}}));
  // An extra member may repeat: it is ignored.
  EXPECT_TRUE(ReplicationMessage::from_bytes(R"({"type":"diff","kind":"key","want":[],"n":1,"n":2})"));
}

TEST(ReplicationProtocolTest, FrameChecks) {
  const std::string empty_summary = R"({"type":"summary","kind":"key","refs":[]})";
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> table = {
      {{'K', 'R', 'P'}, "not a frame"},
      {frame("KRPl\x01", empty_summary), "not a frame"},
      {frame("JRPL\x01", empty_summary), "not a frame"},
      {{}, "not a frame"},
      {frame("KRPL", ""), "replication message decode failed: replication frame truncated \u2014 magic present but "
                          "version byte missing"},
      {frame(std::string("KRPL") + '\0', empty_summary), "unknown replication wire-protocol version: 0x0"},
      {frame("KRPL\x03", empty_summary), "unknown replication wire-protocol version: 0x3"},
      {frame("KRPL\xff", empty_summary), "unknown replication wire-protocol version: 0xff"},
      {frame("KRPL\x01", ""), "replication message decode failed: EOF while parsing a value at line 1 column 0"},
      {frame("KRPL\x02", empty_summary), "ok"},
      {frame("KRPL\x01", R"({"type":"summary","kind":"partner_record","refs":[]})"), "ok"},
  };
  for (const auto& [bytes, want] : table) EXPECT_EQ(decode_text(bytes), want) << std::string(bytes.begin(), bytes.end());
}

}  // namespace
}  // namespace dadur_edge
