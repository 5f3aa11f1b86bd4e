// Verification of inbound frames through the whole dispatch, over a real store of each dialect,
// with envelopes signed in Python (pyca) over json.dumps(sort_keys, compact) of their value form.
#include <gtest/gtest.h>

#include <thread>

#include "edge/tests/inbound_support.hpp"

namespace dadur_edge {
namespace {

using namespace inbound_testing;
using observability::VerifyErrorClass;
namespace json = dadur_base::json;

// Keys: alice (hybrid, registered), pending (Ed25519 only, registered), expired (valid until a
// minute ago), revoked (revoked a minute ago), ghost (not registered).
const char* PY_FRAMES = R"(
import os, time
req = json.loads(sys.stdin.read())
node = req["node"]
now = int(time.time())
BODY = '{"subject_kind":"note","n":1.5,"t":"h\u00e9llo \u2713 \U0001F600","deep":{"a":[1,2.25,{"b":"\u00fc"}],"z":1e-07,"k":-0.0}}'
keys = {"alice": (0x11, 0x12), "pending": (0x21, None), "expired": (0x31, 0x32), "revoked": (0x41, 0x42),
        "ghost": (0x51, 0x52)}
out = {"keys": {}, "frames": {}}
for k, (e, p) in keys.items():
    out["keys"][k] = {"ed": R.b64(R.raw_public(R.ed25519_key([e] * 32))),
                      "pq": R.b64(R.raw_public(R.mldsa65_key([p] * 32))) if p else None}
def make(signer, dest=None, mtype="ContributionSubmit", body=BODY):
    return {"edge_schema_version": "v1_0_0", "signing_key_id": signer, "destination_key_id": dest or node,
            "message_type": mtype, "sent_at": (now, 123000000), "nonce": list(os.urandom(16)), "body": body,
            "signature": ""}
def sign(env):
    e, p = keys[env["signing_key_id"]]
    return R.sign_envelope(env, [e] * 32, [p] * 32 if p else None)
def put(name, env):
    out["frames"][name] = R.envelope_bytes(env).hex()
good = sign(make("alice"))
put("good", good)
put("good_pending", sign(make("pending")))
put("misrouted", sign(make("alice", dest="someone-else")))
for k in ("ghost", "expired", "revoked"):
    put(k, sign(make(k)))
t = sign(make("alice")); t["body"] = t["body"].replace("1.5", "2.5"); put("tampered", t)
n = sign(make("alice")); n["signature_pqc"] = None; put("no_pqc", n)
s = make("alice"); s["edge_schema_version"] = "v2_0_0"; put("schema", sign(s))
short = sign(make("alice")); short["signature"] = R.b64(R.unb64(short["signature"])[:63]); put("short_sig", short)
junk = dict(good); junk["signature"] = R.b64(bytes(64)); put("junk_of_good", junk)
for i in range(4):
    u = make("alice"); u["signature"] = R.b64(bytes(64)); put("unsigned%d" % i, u)
print(json.dumps(out))
)";

struct PyFrames {
  std::map<std::string, std::string> frames;
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> keys;
};

PyFrames python_frames() {
  auto out = dadur_testing::run_python(dadur_testing::pyca_python(), test::python_prelude() + PY_FRAMES,
                                       R"({"node":"node-key"})");
  auto v = json::parse(out).value();
  PyFrames f;
  for (const auto& [name, hex] : *v["frames"].as_object()) f.frames[name] = unhex(*hex.as_string());
  for (const auto& [name, k] : *v["keys"].as_object()) {
    std::optional<std::string> pq;
    if (auto s = k["pq"].as_string()) pq = std::string(*s);
    f.keys[name] = {std::string(*k["ed"].as_string()), pq};
  }
  return f;
}

void register_keys(Store& store, const PyFrames& f) {
  store.add_key("alice", f.keys.at("alice").first, f.keys.at("alice").second);
  store.add_key("pending", f.keys.at("pending").first, std::nullopt);
  store.add_key("expired", f.keys.at("expired").first, f.keys.at("expired").second, "node", time_from_now(-60));
  store.add_key("revoked", f.keys.at("revoked").first, f.keys.at("revoked").second);
  store.revoke("revoked", time_from_now(-60), "6f9619ff-8b86-4011-b42d-00c04fc964ff");
}

class InboundVerifyTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == Dialect::Postgres) {
      DADUR_REQUIRE_PG();
    }
    DADUR_REQUIRE_PYCA();
  }
};

// Python-signed bodies with floats, non-ASCII text and nesting are accepted; every refusal is
// counted under its class, recorded on the span and logged once at ERROR.
TEST_P(InboundVerifyTest, AcceptsPythonSignedEnvelopesAndRefusesByClass) {
  Store store(GetParam());
  auto f = python_frames();
  register_keys(store, f);
  EdgeHarness h(store);
  core_testing::LogCapture logs;

  h.dispatch(f.frames.at("good"));
  EXPECT_EQ(h.received(messages::MessageType::ContributionSubmit), 1u);
  EXPECT_TRUE(logs.with_message("verify rejected").empty());

  struct Case {
    std::string name;
    std::string frame;
    VerifyErrorClass cls;
    std::string text;  // a part of the error's display text
  };
  const std::string oversized(8 * 1024 * 1024 + 1, ' ');
  const std::vector<Case> cases = {
      {"oversized", oversized, VerifyErrorClass::BodyTooLarge, "body too large: 8388609 > 8388608"},
      {"not json", "not json at all", VerifyErrorClass::SchemaInvalid, "schema invalid: envelope parse: "},
      {"schema version", f.frames.at("schema"), VerifyErrorClass::SchemaInvalid, "envelope parse: "},
      {"misrouted", f.frames.at("misrouted"), VerifyErrorClass::Misrouted, "misrouted: destination_key_id mismatch"},
      {"replay", f.frames.at("good"), VerifyErrorClass::ReplayDetected, "replay detected within window"},
      {"unknown signer", f.frames.at("ghost"), VerifyErrorClass::UnknownKey, "unknown signing key: ghost"},
      {"expired a minute ago", f.frames.at("expired"), VerifyErrorClass::UnknownKey, "unknown signing key: expired"},
      {"revoked", f.frames.at("revoked"), VerifyErrorClass::UnknownKey, "unknown signing key: revoked"},
      {"tampered body", f.frames.at("tampered"), VerifyErrorClass::SignatureMismatch, "signature verification failed: crypto: "},
      {"no signature_pqc", f.frames.at("no_pqc"), VerifyErrorClass::SignatureMismatch, "PQC signature without pubkey"},
      {"63-byte signature", f.frames.at("short_sig"), VerifyErrorClass::SignatureMismatch,
       "invalid length for ed25519_sig: got 63, expected 64"},
      {"pending key, strict", f.frames.at("good_pending"), VerifyErrorClass::PqcPendingStrictReject,
       "hybrid-pending under strict policy"},
  };
  for (const auto& c : cases) {
    const auto before = h.verify_failures(c.cls);
    const auto logged_before = logs.with_message("verify rejected").size();
    h.dispatch(c.frame);
    EXPECT_EQ(h.verify_failures(c.cls), before + 1) << c.name;
    auto rejected = logs.with_message("verify rejected");
    ASSERT_EQ(rejected.size(), logged_before + 1) << c.name;
    const auto& r = rejected.back();
    EXPECT_EQ(r.level, dadur_base::log::Level::Error);
    const std::string label(observability::as_str(c.cls));
    EXPECT_NE(r.fields.find(label), std::string::npos) << c.name << ": " << r.fields;
    EXPECT_NE(r.fields.find(c.text), std::string::npos) << c.name << ": " << r.fields;
    EXPECT_NE(r.span_fields.find(label), std::string::npos) << c.name << ": " << r.span_fields;
  }
  // Nothing failed was counted as received.
  EXPECT_EQ(h.received(messages::MessageType::ContributionSubmit), 1u);
}

// The pending key under each policy: Strict and SoftFreshness refuse, Ed25519Fallback accepts.
TEST_P(InboundVerifyTest, PendingKeyUnderEachPolicy) {
  Store store(GetParam());
  auto f = python_frames();
  register_keys(store, f);
  using dadur_persist::verify::hybrid::HybridPolicy;
  const std::pair<HybridPolicy, bool> policies[] = {{HybridPolicy::strict(), false},
                                                     {HybridPolicy::soft_freshness(std::chrono::hours(1)), false},
                                                     {HybridPolicy::ed25519_fallback(), true}};
  for (const auto& [policy, accepted] : policies) {
    config::EdgeConfig cfg;
    cfg.hybrid_policy = policy;
    EdgeHarness h(store, cfg);
    core_testing::LogCapture logs;
    h.dispatch(f.frames.at("good_pending"));
    EXPECT_EQ(h.received(messages::MessageType::ContributionSubmit), accepted ? 1u : 0u);
    EXPECT_EQ(h.verify_failures(VerifyErrorClass::PqcPendingStrictReject), accepted ? 0u : 1u);
    if (accepted) {
      auto warned = logs.with_message("no handler registered; dropping");
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_NE(warned[0].span_fields.find("Ed25519VerifiedFallback"), std::string::npos) << warned[0].span_fields;
    }
  }
}

// A junk copy (same signer and nonce, bad signature) sent first does not get the genuine envelope
// refused, and unsigned frames beyond the window's capacity evict nothing.
TEST_P(InboundVerifyTest, OnlyVerifiedPairsAreRemembered) {
  Store store(GetParam());
  auto f = python_frames();
  register_keys(store, f);
  config::EdgeConfig cfg;
  cfg.replay_window_capacity = 2;
  EdgeHarness h(store, cfg);
  h.dispatch(f.frames.at("junk_of_good"));
  EXPECT_EQ(h.verify_failures(VerifyErrorClass::SignatureMismatch), 1u);
  h.dispatch(f.frames.at("good"));
  EXPECT_EQ(h.received(messages::MessageType::ContributionSubmit), 1u);
  for (int i = 0; i < 4; ++i) h.dispatch(f.frames.at("unsigned" + std::to_string(i)));
  EXPECT_EQ(h.edge->verify_pipeline()->replay_entries(), 1u);
  // The genuine pair is still remembered: a copy over another transport is a replay.
  h.dispatch(f.frames.at("good"), "dadezaver-native");
  EXPECT_EQ(h.verify_failures(VerifyErrorClass::ReplayDetected), 1u);
  EXPECT_EQ(h.received(messages::MessageType::ContributionSubmit), 1u);
}

// Of many concurrent copies of one envelope exactly one passes.
TEST_P(InboundVerifyTest, ConcurrentCopiesPassOnce) {
  Store store(GetParam());
  auto f = python_frames();
  register_keys(store, f);
  EdgeHarness h(store);
  auto edge = h.edge;
  const std::string bytes = f.frames.at("good");
  core_testing::run(
      [&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        std::atomic<int> done{0};
        for (int i = 0; i < 8; ++i) {
          InboundFrame frame{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::nullopt, "http",
                             std::chrono::system_clock::now()};
          boost::asio::co_spawn(ex, inbound::dispatch_inbound(edge, std::move(frame), nullptr),
                                [&](std::exception_ptr) { done.fetch_add(1); });
        }
        co_await core_testing::eventually([&] { return done.load() == 8; }, std::chrono::seconds(30));
      },
      4);
  EXPECT_EQ(h.received(messages::MessageType::ContributionSubmit), 1u);
  EXPECT_EQ(h.verify_failures(VerifyErrorClass::ReplayDetected), 7u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, InboundVerifyTest, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         [](const auto& info) { return dialect_name(info.param); });

// Window rules on the replay window itself: the boundary instant, capacity 0, eviction.
TEST(ReplayWindowTest, BoundaryCapacityAndEviction) {
  using Clock = verify::ReplayWindow::Clock;
  const auto t0 = Clock::now();
  messages::Nonce a{1}, b{2}, c{3};
  verify::ReplayWindow w(300, 100);
  EXPECT_FALSE(w.check_and_record("k", a, t0));
  EXPECT_TRUE(w.check_and_record("k", a, t0 + std::chrono::seconds(300)));
  EXPECT_FALSE(w.check_and_record("k2", a, t0));  // another signer, same nonce
  EXPECT_FALSE(w.contains("k", a, t0 + std::chrono::seconds(301)));

  verify::ReplayWindow zero(300, 0);
  EXPECT_FALSE(zero.check_and_record("k", a, t0));
  EXPECT_TRUE(zero.check_and_record("k", a, t0));
  EXPECT_FALSE(zero.check_and_record("k", b, t0));
  EXPECT_FALSE(zero.check_and_record("k", a, t0));  // evicted by b

  verify::ReplayWindow two(300, 2);
  two.check_and_record("k", a, t0);
  two.check_and_record("k", b, t0);
  two.check_and_record("k", c, t0);
  EXPECT_EQ(two.size(), 2u);
  EXPECT_FALSE(two.contains("k", a, t0));
  EXPECT_TRUE(two.contains("k", c, t0));
}

}  // namespace
}  // namespace dadur_edge
