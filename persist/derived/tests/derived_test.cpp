// The derived records: their JSON forms (written byte for byte, read back by Python's json,
// refusals), and the derived schema on both dialects: repeated puts, conflicts, length refusals
// in order, the listings' order, cap and bounds, the current calibration mark, and detection
// events tombstoned by the real erasure of an agent's traces.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>

#include "persist/derived/derived.hpp"
#include "persist/store/postgres/derived_schema.hpp"
#include "persist/store/sqlite/derived_schema.hpp"
#include "persist/store/tests/trace_fixtures.hpp"
#include "testing/src/testing.hpp"

namespace dadur_persist::derived {
namespace {

using namespace types;
namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
using store::store_testing::Dialect;
using store::store_testing::DialectKind;

Instant at(std::string_view text) { return rfc3339::parse_relaxed(text)->instant; }

Uuid uuid_of(int n) { return *federation::goal::parse_uuid(fmt::format("00000000-0000-4000-8000-{:012}", n)); }

DetectionEvent event(int n, std::string trace = "t", std::string_view ts = "2026-01-01T00:00:00Z") {
  DetectionEvent e;
  e.detection_id = uuid_of(n);
  e.trace_id = std::move(trace);
  e.body_sha256 = Bytes(32, 1);
  e.detector = "d";
  e.severity = DetectionSeverity::Warning;
  e.cohort_cell = *json::parse(R"({"deployment_domain":"x","agent_role":null})");
  e.conformity_variant = ConformityVariant::Numeric;
  e.conformity_payload = json::Value::from_f64(0.25);
  e.duzi_core_version = "1.0";
  e.ratchet_calibration_version = 2;
  e.canonical_bytes = Bytes{1, 2, 3};
  e.ed25519_sig = Bytes(64, 2);
  e.ml_dsa_65_sig = Bytes(3309, 3);
  e.signing_key_id = "k";
  e.ts = at(ts);
  return e;
}

CalibrationBundle bundle(int version, bool current, Bytes bytes = {9}) {
  CalibrationBundle b;
  b.ratchet_calibration_version = version;
  b.projection_version = "p1";
  b.calibrated_at = at("2026-01-01T00:00:00.5Z");
  b.calibration_corpus_sha256 = "ab";
  b.calibration_corpus_n = 10;
  b.sample_size_gate = 3;
  b.manifold_threshold_global = 0.1f;
  b.projection_metadata = *json::parse(R"({"b":1,"a":[1.5,null]})");
  b.cohort_centroids = json::Value();
  b.is_current = current;
  b.canonical_bytes = std::move(bytes);
  b.ed25519_sig = Bytes(64, 4);
  b.ml_dsa_65_sig = Bytes(3309, 5);
  b.signing_key_id = "k";
  b.inserted_at = at("2026-01-02T00:00:00Z");
  return b;
}

std::string bytes_json(std::size_t n, int v) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(v);
  return out + "]";
}

TEST(DerivedJson, WrittenFormsReadBackByPython) {
  auto e = event(7);
  e.detection_id = *federation::goal::parse_uuid("0B1E3F1C6A3E4C1A9F0E3D2B1A0C9E8D");
  e.ts = at("2026-05-01T12:00:00+02:00");
  e.body_sha256 = Bytes{0, 17, 255};
  const std::string event_text =
      R"({"detection_id":"0b1e3f1c-6a3e-4c1a-9f0e-3d2b1a0c9e8d","trace_id":"t","body_sha256":[0,17,255],"detector":"d",)"
      R"("severity":"warning","cohort_cell":{"agent_role":null,"deployment_domain":"x"},"conformity_variant":"numeric",)"
      R"("conformity_payload":0.25,"duzi_core_version":"1.0","ratchet_calibration_version":2,"canonical_bytes":[1,2,3],)"
      R"("ed25519_sig":)" + bytes_json(64, 2) + R"(,"ml_dsa_65_sig":)" + bytes_json(3309, 3) +
      R"(,"signing_key_id":"k","ts":"2026-05-01T10:00:00Z"})";
  EdgeDetectionEvent edge{"id", "ten", "excessive_recursion", "s", at("2026-01-01T00:00:00.000001Z"),
                          json::Value(json::Object{}), "block", "sig", "k", true, "h"};
  const std::string edge_text =
      R"({"detection_id":"id","tenant_id":"ten","detector_kind":"excessive_recursion","subject_key_id":"s",)"
      R"("observed_at":"2026-01-01T00:00:00.000001Z","evidence":{},"severity":"block","signature":"sig",)"
      R"("signing_key_id":"k","signature_verified":true,"persist_row_hash":"h"})";
  auto b = bundle(2, true, {0, 255});
  b.manifold_threshold_global = 1.0f;
  const std::string bundle_text =
      R"({"ratchet_calibration_version":2,"projection_version":"p1","calibrated_at":"2026-01-01T00:00:00.500Z",)"
      R"("calibration_corpus_sha256":"ab","calibration_corpus_n":10,"sample_size_gate":3,)"
      R"("manifold_threshold_global":1.0,"projection_metadata":{"a":[1.5,null],"b":1},"cohort_centroids":null,)"
      R"("is_current":true,"canonical_bytes":[0,255],"ed25519_sig":)" + bytes_json(64, 4) +
      R"(,"ml_dsa_65_sig":)" + bytes_json(3309, 5) + R"(,"signing_key_id":"k","inserted_at":"2026-01-02T00:00:00Z"})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {json::to_text(e), event_text}, {json::to_text(edge), edge_text}, {json::to_text(b), bundle_text}};
  std::string input;
  for (const auto& [got, want] : cases) {
    EXPECT_EQ(got, want);
    input += got + "\n";
  }
  const std::string back = dadur_testing::run_python(dadur_testing::system_python(), R"(
import json, sys
from collections import OrderedDict
for line in sys.stdin.read().split("\n")[:-1]:
    print(json.dumps(json.loads(line, object_pairs_hook=OrderedDict), separators=(",", ":"), allow_nan=False))
)", input);
  EXPECT_EQ(back, input);
  // Each reads back to the same record.
  EXPECT_EQ(*json::from_text<DetectionEvent>(event_text), e);
  EXPECT_EQ(*json::from_text<EdgeDetectionEvent>(edge_text), edge);
  EXPECT_EQ(*json::from_text<CalibrationBundle>(bundle_text), b);
}

TEST(DerivedJson, ReadingRules) {
  const std::string base = json::to_text(event(1));
  auto with = [&](std::string_view key, std::string_view value) {
    auto v = *json::parse(base);
    v.as_object()->set(std::string(key), *json::parse(value));
    return json::to_text(v);
  };
  auto without = [&](std::string_view key) {
    auto v = *json::parse(base);
    v.as_object()->erase(key);
    return json::to_text(v);
  };
  struct Case {
    std::string name, text, error;  // empty error: reads
  };
  const std::vector<Case> cases = {
      {"upper-case id", with("detection_id", R"("0B1E3F1C-6A3E-4C1A-9F0E-3D2B1A0C9E8D")"), ""},
      {"braced id", with("detection_id", R"("{0b1e3f1c-6a3e-4c1a-9f0e-3d2b1a0c9e8d}")"), ""},
      {"urn id", with("detection_id", R"("urn:uuid:0b1e3f1c-6a3e-4c1a-9f0e-3d2b1a0c9e8d")"), ""},
      {"31 digits", with("detection_id", R"("0b1e3f1c6a3e4c1a9f0e3d2b1a0c9e8")"), "UUID parsing failed: "},
      {"base64 body", with("body_sha256", R"("AAEC")"), "invalid type: string"},
      {"empty body", with("body_sha256", "[]"), ""},
      {"byte 256", with("canonical_bytes", "[1,256]"), "invalid value: integer `256`"},
      {"null cell", with("cohort_cell", "null"), ""},
      {"missing cell", without("cohort_cell"), "missing field `cohort_cell`"},
      {"version -1", with("ratchet_calibration_version", "-1"), ""},
      {"version 2^31", with("ratchet_calibration_version", "2147483648"), "invalid value: integer `2147483648`"},
      {"version 7.0", with("ratchet_calibration_version", "7.0"), "invalid type: floating point"},
      {"Warning", with("severity", R"("Warning")"), "unknown variant `Warning`"},
      {"warn", with("severity", R"("warn")"), "unknown variant `warn`"},
      {"severity object", with("severity", R"({"critical":null})"), ""},
      {"blank for T", with("ts", R"("2026-05-01 12:00:00+02:00")"), ""},
      {"extra key", with("comment", "[1]"), ""},
      {"severity twice", base.substr(0, base.size() - 1) + R"(,"severity":"info"})", "duplicate field `severity`"},
      {"fourteen values", "[" + std::string(R"("00000000-0000-4000-8000-000000000001","t",[],"d","info",null,)"
                                            R"("numeric",null,"v",1,[1],[],[],"k"])"),
       "invalid length 14, expected struct DetectionEvent with 15 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::from_text<DetectionEvent>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
    }
  }
  auto fifteen = json::from_text<DetectionEvent>(
      R"(["00000000-0000-4000-8000-000000000001","t",[],"d","info",null,"numeric",null,"v",1,[1],[],[],"k","2026-01-01T00:00:00Z"])");
  EXPECT_TRUE(fifteen) << fifteen.error().to_string();
  auto edge_verified = json::from_text<EdgeDetectionEvent>(
      R"({"detection_id":"x","tenant_id":"t","detector_kind":"k","subject_key_id":"s","observed_at":"2026-01-01T00:00:00Z",)"
      R"("evidence":null,"severity":"block","signature":"s","signing_key_id":"k","signature_verified":"true","persist_row_hash":"h"})");
  ASSERT_FALSE(edge_verified);
  EXPECT_TRUE(edge_verified.error().to_string().starts_with("invalid type: string")) << edge_verified.error().to_string();
  auto one = json::from_text<CalibrationBundle>(R"({"ratchet_calibration_version":1})");
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().to_string().starts_with("missing field `projection_version`"));
  auto as_int = json::to_value(bundle(1, false));
  as_int.as_object()->set("manifold_threshold_global", json::Value(static_cast<std::int64_t>(1)));
  auto read = json::from_value<CalibrationBundle>(as_int);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->manifold_threshold_global, 1.0f);
}

TEST(DerivedJson, UuidFormsAndOffsetsAgreeWithPython) {
  // Python's uuid.UUID and datetime read the same texts; their canonical forms must be ours.
  const std::vector<std::string> ids = {"0b1e3f1c6a3e4c1a9f0e3d2b1a0c9e8d", "0B1E3F1C-6A3E-4C1A-9F0E-3D2B1A0C9E8D",
                                        "{0b1e3f1c-6a3e-4c1a-9f0e-3d2b1A0C9E8D}",
                                        "urn:uuid:0b1e3f1c-6a3e-4c1a-9f0e-3d2b1a0c9e8d"};
  const std::vector<std::string> times = {"2026-05-01T12:00:00+02:00", "2026-05-01 12:00:00.5-01:30",
                                          "2026-05-01T00:00:00.000250Z", "2026-12-31T23:59:59.123456+14:00"};
  std::string input;
  for (const auto& id : ids) input += "u " + id + "\n";
  for (const auto& t : times) input += "t " + t + "\n";
  const std::string python = dadur_testing::run_python(dadur_testing::system_python(), R"(
import sys, uuid
from datetime import datetime, timezone
for line in sys.stdin.read().split("\n")[:-1]:
    kind, text = line.split(" ", 1)
    if kind == "u":
        print(str(uuid.UUID(text)))
    else:
        d = datetime.fromisoformat(text).astimezone(timezone.utc)
        frac = "" if d.microsecond == 0 else ("." + ("%03d" % (d.microsecond // 1000) if d.microsecond % 1000 == 0 else "%06d" % d.microsecond))
        print(d.strftime("%Y-%m-%dT%H:%M:%S") + frac + "Z")
)", input);
  std::string ours;
  for (const auto& id : ids) {
    auto e = event(1);
    auto v = json::to_value(e);
    v.as_object()->set("detection_id", json::Value(id));
    auto read = json::from_value<DetectionEvent>(v);
    ASSERT_TRUE(read) << id << ": " << read.error().to_string();
    ours += uuid_text(read->detection_id) + "\n";
  }
  for (const auto& t : times) {
    auto v = json::to_value(event(1));
    v.as_object()->set("ts", json::Value(t));
    auto read = json::from_value<DetectionEvent>(v);
    ASSERT_TRUE(read) << t << ": " << read.error().to_string();
    ours += std::string(json::to_value(read->ts).as_string().value()) + "\n";
  }
  EXPECT_EQ(ours, python);
}

TEST(DerivedError, Texts) {
  EXPECT_EQ(Error::invalid_argument("x").to_string(), "invalid argument: x");
  EXPECT_EQ(Error::conflict("x").to_string(), "conflicts with existing row: x");
  EXPECT_EQ(Error::calibration_version_not_found(-4).to_string(), "calibration version not found: -4");
  EXPECT_EQ(Error::backend("x").to_string(), "backend: x");
  EXPECT_EQ(Error::not_implemented("x").to_string(), "not implemented: x");
}

class Schema : public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    if (GetParam() == DialectKind::Postgres) DADUR_REQUIRE_PG();
    d_ = std::make_unique<Dialect>(GetParam());
    if (d_->is_sqlite()) {
      schema_ = std::make_shared<store::sqlite::SqliteDerivedSchema>(d_->sqlite());
    } else {
      schema_ = std::make_shared<store::postgres::PostgresDerivedSchema>(d_->postgres());
    }
  }
  std::string count(const std::string& sqlite_table, const std::string& pg_table) const {
    return d_->query("SELECT COUNT(*) FROM " + (d_->is_sqlite() ? sqlite_table : pg_table))[0][0].value();
  }
  std::unique_ptr<Dialect> d_;
  std::shared_ptr<DerivedSchema> schema_;
};

TEST_P(Schema, DetectionEventPutsAreIdempotentAndConflictsKeepTheFirstRow) {
  ASSERT_TRUE(schema_->put_detection_event(event(1)));
  ASSERT_TRUE(schema_->put_detection_event(event(1)));
  auto other = event(1);
  other.canonical_bytes = {7};
  auto conflict = schema_->put_detection_event(other);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().to_string(),
            "conflicts with existing row: detection_id 00000000-0000-4000-8000-000000000001 already exists with different "
            "canonical_bytes");
  auto listed = schema_->get_detection_events({});
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], event(1));

  struct Refusal {
    std::function<void(DetectionEvent&)> change;
    std::string text;
  };
  const std::vector<Refusal> refusals = {
      {[](DetectionEvent& e) {
         e.body_sha256.resize(31);
         e.ed25519_sig.resize(3);
       },
       "invalid argument: body_sha256 must be 32 bytes (got 31)"},
      {[](DetectionEvent& e) { e.ed25519_sig.resize(65); }, "invalid argument: ed25519_sig must be 64 bytes (got 65)"},
      {[](DetectionEvent& e) { e.ml_dsa_65_sig.resize(3293); },
       "invalid argument: ml_dsa_65_sig must be 3309 bytes (got 3293)"},
  };
  for (const auto& r : refusals) {
    auto e = event(2);
    r.change(e);
    auto put = schema_->put_detection_event(e);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().to_string(), r.text);
  }
  auto empty = event(3);
  empty.canonical_bytes.clear();
  auto refused = schema_->put_detection_event(empty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::Backend);
  EXPECT_TRUE(refused.error().text().starts_with("insert detection_events: ")) << refused.error().text();
  EXPECT_EQ(count("zuzadezuz_derived_detection_events", "zuzadezuz_derived.detection_events"), "1");
}

TEST_P(Schema, DetectionListingOrderCapAndFilters) {
  // 1005 events, one second apart, on traces t0..t2 and detectors d0/d1.
  for (int i = 1; i <= 1005; ++i) {
    auto e = event(i, fmt::format("t{}", i % 3));
    e.detector = fmt::format("d{}", i % 2);
    e.ts = rfc3339::Instant{1767225600 + i, 0};
    ASSERT_TRUE(schema_->put_detection_event(e));
  }
  auto all = schema_->get_detection_events({});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1000u);
  EXPECT_EQ(all->front().ts.unix_seconds, 1767225600 + 1005);
  EXPECT_EQ(all->back().ts.unix_seconds, 1767225600 + 6);
  auto since = schema_->get_detection_events({"t0", "d1", rfc3339::Instant{1767225600 + 999, 0}});
  ASSERT_TRUE(since);
  std::vector<std::int64_t> seconds;
  for (const auto& e : *since) seconds.push_back(e.ts.unix_seconds - 1767225600);
  EXPECT_EQ(seconds, (std::vector<std::int64_t>{1005, 999}));  // since is inclusive
}

TEST_P(Schema, ErasedTracesLeaveTheirDetectionsOutAndRefuseThemAgain) {
  ASSERT_TRUE(d_->backend()->insert_trace_events_batch(std::vector{
      store::store_testing::event("agent-x", "tx", schema::ReasoningEventType::ThoughtStart)}));
  ASSERT_TRUE(schema_->put_detection_event(event(1, "tx")));
  ASSERT_TRUE(schema_->put_detection_event(event(2, "ty")));
  auto erased = d_->backend()->delete_traces_for_agent_id_hash("agent-x");
  ASSERT_TRUE(erased) << erased.error().to_string();
  EXPECT_EQ(erased->detection_events_tombstoned, 1u);
  auto listed = schema_->get_detection_events({});
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].trace_id, "ty");
  auto again = schema_->put_detection_event(event(1, "tx"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Error::Kind::Backend);
  EXPECT_EQ(again.error().text(),
            "detection conflict check: detection_id 00000000-0000-4000-8000-000000000001 names an erased detection event");
  EXPECT_EQ(d_->query(std::string("SELECT COUNT(*) FROM ") +
                      (d_->is_sqlite() ? "zuzadezuz_derived_detection_events" : "zuzadezuz_derived.detection_events") +
                      " WHERE trace_id IS NULL AND erased_at IS NOT NULL")[0][0].value(),
            "1");
}

TEST_P(Schema, EdgeDetectionEvents) {
  store::store_testing::add_key(*d_, "subject");
  auto edge = [](std::string id, std::string tenant, std::string_view observed) {
    return EdgeDetectionEvent{std::move(id), std::move(tenant), "unconsented_external_probe", "subject", at(observed),
                              json::Value(json::Object{}), "warn", "sig", "k", true, "h"};
  };
  const std::vector<EdgeDetectionEvent> events = {
      edge("00000000-0000-4000-8000-000000000003", "b", "2026-01-01T00:00:01Z"),
      edge("00000000-0000-4000-8000-000000000002", "a", "2026-01-01T00:00:02Z"),
      edge("00000000-0000-4000-8000-000000000001", "a", "2026-01-01T00:00:02Z"),
      edge("00000000-0000-4000-8000-000000000004", "a", "2026-01-01T00:00:00Z"),
  };
  for (const auto& e : events) ASSERT_TRUE(schema_->put_edge_detection_event(e));
  ASSERT_TRUE(schema_->put_edge_detection_event(events[0]));  // again: no change
  auto changed = events[0];
  changed.persist_row_hash = "other";
  auto conflict = schema_->put_edge_detection_event(changed);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind(), Error::Kind::Conflict);
  auto unknown = edge("00000000-0000-4000-8000-000000000009", "a", "2026-01-01T00:00:00Z");
  unknown.subject_key_id = "nobody";
  auto refused = schema_->put_edge_detection_event(unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::Backend);
  auto not_uuid = schema_->put_edge_detection_event(edge("abc", "a", "2026-01-01T00:00:00Z"));
  if (d_->is_sqlite()) {
    EXPECT_TRUE(not_uuid);
  } else {
    ASSERT_FALSE(not_uuid);
    EXPECT_TRUE(not_uuid.error().to_string().starts_with("invalid argument: detection_id must be a UUID (got abc): "));
  }

  auto ids = [&](EdgeEventFilter f) {
    auto got = schema_->get_edge_detection_events(std::move(f));
    EXPECT_TRUE(got) << got.error().to_string();
    std::vector<std::string> out;
    for (const auto& e : *got) out.push_back(e.detection_id.substr(e.detection_id.size() - 1));
    return out;
  };
  const auto tail = d_->is_sqlite() ? std::vector<std::string>{"4", "c", "1", "2", "3"}
                                    : std::vector<std::string>{"4", "1", "2", "3"};
  EXPECT_EQ(ids({}), tail);
  EXPECT_EQ(ids({.tenant_id = "a", .recorded_after = at("2026-01-01T00:00:00Z")}),
            (std::vector<std::string>{"1", "2"}));  // recorded_after is exclusive
  EXPECT_EQ(ids({.limit = 0}), std::vector<std::string>{});
  EXPECT_EQ(ids({.tenant_id = "b", .limit = std::numeric_limits<std::uint64_t>::max()}), std::vector<std::string>{"3"});
  EXPECT_EQ(ids({.peer_key_id = "nobody"}), std::vector<std::string>{});
  EXPECT_EQ(ids({.event_type = "excessive_recursion"}), std::vector<std::string>{});
}

TEST_P(Schema, CalibrationBundlesKeepOneCurrentMark) {
  auto current = [&]() -> std::optional<std::int32_t> {
    auto b = schema_->get_current_calibration_bundle();
    EXPECT_TRUE(b) << b.error().to_string();
    if (!*b) return std::nullopt;
    return (*b)->ratchet_calibration_version;
  };
  EXPECT_EQ(current(), std::nullopt);
  EXPECT_FALSE(*schema_->get_calibration_bundle_by_version(5));
  ASSERT_TRUE(schema_->put_calibration_bundle(bundle(1, true)));
  ASSERT_TRUE(schema_->put_calibration_bundle(bundle(2, true)));
  EXPECT_EQ(current(), 2);
  ASSERT_TRUE(schema_->put_calibration_bundle(bundle(3, false)));
  EXPECT_EQ(current(), 2);
  // Bundle 2 again with other bytes: a conflict, the marks unchanged.
  auto conflict = schema_->put_calibration_bundle(bundle(2, true, {8}));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().to_string(),
            "conflicts with existing row: ratchet_calibration_version 2 already exists with different canonical_bytes");
  EXPECT_EQ(current(), 2);
  // Bundle 2 again, identical: nothing changes (it stays current).
  ASSERT_TRUE(schema_->put_calibration_bundle(bundle(2, true)));
  EXPECT_EQ(current(), 2);
  // Bundle 1 again, identical and marked current: a repeated write moves no mark.
  ASSERT_TRUE(schema_->put_calibration_bundle(bundle(1, true)));
  EXPECT_EQ(current(), 2);
  auto stored = schema_->get_calibration_bundle_by_version(2);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, bundle(2, true));
  auto one = schema_->get_calibration_bundle_by_version(1);
  ASSERT_TRUE(one && *one);
  EXPECT_FALSE((*one)->is_current);

  auto short_sig = bundle(4, true);
  short_sig.ed25519_sig.resize(63);
  auto refused = schema_->put_calibration_bundle(short_sig);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid argument: ed25519_sig must be 64 bytes (got 63)");
  auto zero_gate = bundle(4, true);
  zero_gate.sample_size_gate = 0;
  auto table = schema_->put_calibration_bundle(zero_gate);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().kind(), Error::Kind::Backend);
  EXPECT_EQ(current(), 2);  // the refused write rolled back the cleared mark
}

INSTANTIATE_TEST_SUITE_P(BothDialects, Schema, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         store::store_testing::dialect_name);

}  // namespace
}  // namespace dadur_persist::derived
