#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/src/base64.hpp"
#include "persist/engine/content_keys.hpp"
#include "persist/engine/engine.hpp"
#include "persist/engine/tests/support.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_persist::engine {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct MasterRow {
  std::string key_kind, master_key_b64, descriptor;
};

std::optional<MasterRow> sqlite_master_row(const Engine& engine) {
  return engine.backend().sqlite()->with_connection([](store::sqlite::Connection& conn) -> std::optional<MasterRow> {
    auto stmt = conn.prepare("SELECT key_kind, COALESCE(master_key_b64, ''), descriptor FROM federation_content_master");
    if (!stmt || !*stmt->step()) return std::nullopt;
    return MasterRow{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)};
  });
}

void sqlite_exec(const Engine& engine, const std::string& sql) {
  engine.backend().sqlite()->with_connection([&](store::sqlite::Connection& conn) {
    auto r = conn.execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  });
}

// Opens everything with pyca from the stored forms and the keyring's files; prints "ok".
const char* kPycaOpen = R"PY(
import base64, hashlib, json, sqlite3, struct, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.mlkem import MLKEM768PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

db, keydir, agg = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
master_file = open(f"{keydir}/dadur-node.master.key", "rb").read()
blob = open(f"{keydir}/dadur-node.content-master-wrap.blob", "rb").read()
k = HKDF(algorithm=hashes.SHA256(), length=32, salt=b"DADUR-blob-storage-v1", info=b"content-master-wrap").derive(master_file)
wrap = AESGCM(k).decrypt(blob[:12], blob[12:], None)
assert len(wrap) == 32
c = sqlite3.connect(db)
(sealed_master, descriptor), = c.execute("SELECT master_key_b64, descriptor FROM federation_content_master")
raw = base64.b64decode(sealed_master)
master = AESGCM(wrap).decrypt(raw[:12], raw[12:], None)
assert len(master) == 32
(xpub, kpub, xs, ks), = c.execute("SELECT content_x25519_pubkey_b64, content_ml_kem_768_pubkey_b64, content_x25519_privkey_sealed_b64, content_ml_kem_768_privkey_sealed_b64 FROM federation_content_kem_identity")
def unseal(t):
    r = base64.b64decode(t)
    return AESGCM(master).decrypt(r[:12], r[12:], None)
xpriv = X25519PrivateKey.from_private_bytes(unseal(xs))
assert base64.b64encode(xpriv.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)).decode() == xpub
kpriv = MLKEM768PrivateKey.from_seed_bytes(unseal(ks))
assert base64.b64encode(kpriv.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)).decode() == kpub
assert agg["content_x25519_pubkey_b64"] == xpub and agg["content_ml_kem_768_pubkey_b64"] == kpub
h = hashlib.sha256()
h.update(b"LocalIdentityAggregate:v1.0\x00" + struct.pack("<I", 1))
for label, key in [("sign.ed25519", "ed25519_pubkey_b64"), ("sign.ml_dsa_65", "ml_dsa_65_pubkey_b64"),
                   ("ret.x25519", "dadezaver_x25519_pubkey_b64"), ("ret.ed25519", "dadezaver_ed25519_pubkey_b64"),
                   ("kem.x25519", "content_x25519_pubkey_b64"), ("kem.ml_kem_768", "content_ml_kem_768_pubkey_b64")]:
    h.update(label.encode() + b"\x00")
    v = agg[key]
    if v is None:
        h.update(b"\x00")
    else:
        h.update(b"\x01" + struct.pack("<Q", len(v.encode())) + v.encode())
assert h.hexdigest() == agg["identity_hash"], (h.hexdigest(), agg["identity_hash"])
assert list(agg.keys()) == ["aggregate_version", "key_id", "pqc_key_id", "ed25519_pubkey_b64", "ml_dsa_65_pubkey_b64",
    "dadezaver_x25519_pubkey_b64", "dadezaver_ed25519_pubkey_b64", "content_x25519_pubkey_b64",
    "content_ml_kem_768_pubkey_b64", "did_key", "identity_hash", "evaluated_at_unix_ms"]
assert agg["did_key"] is None and agg["aggregate_version"] == 1
print("ok")
)PY";

TEST(ContentKeys, PycaOpensTheKeyringBlobTheSealedMasterAndBothPrivateKeys) {
  DADUR_REQUIRE_PYCA();
  dadur_testing::TempDir dir;
  const auto db = dir / "node.db";
  auto engine = node_engine("sqlite:///" + db.string(), dir.path());
  const std::string tx = dadur_base::base64::encode(std::vector<std::uint8_t>(32, 0x11));
  const std::string te = dadur_base::base64::encode(std::vector<std::uint8_t>(32, 0x22));
  auto agg = run(engine.local_identity_aggregate(tx, te));
  ASSERT_TRUE(agg.has_value()) << agg.error().to_string();
  EXPECT_EQ(agg->key_id, "node-one");
  EXPECT_EQ(agg->content_x25519_pubkey_b64->size(), 44u);
  EXPECT_EQ(agg->content_ml_kem_768_pubkey_b64->size(), 1580u);
  auto row = sqlite_master_row(engine);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->key_kind, "software");
  EXPECT_EQ(row->descriptor, CONTENT_MASTER_SEALED_DESCRIPTOR);
  EXPECT_EQ(row->master_key_b64.size(), 80u);  // sealed: 12 + 32 + 16 bytes, never the 44-character clear form
  auto r = dadur_testing::run_process({dadur_testing::pyca_python(), "-c", kPycaOpen, db.string(), dir.path().string(),
                                      agg->to_json()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");

  // A restart reads the same keys back; only the time differs.
  auto again = node_engine("sqlite:///" + db.string(), dir.path());
  auto agg2 = run(again.local_identity_aggregate(tx, te));
  ASSERT_TRUE(agg2.has_value()) << agg2.error().to_string();
  EXPECT_EQ(agg2->identity_hash, agg->identity_hash);
  EXPECT_EQ(agg2->content_x25519_pubkey_b64, agg->content_x25519_pubkey_b64);
  EXPECT_EQ(sqlite_master_row(again)->master_key_b64, row->master_key_b64);
}

TEST(ContentKeys, TransportKeyRulesRunAfterTheContentKeysExist) {
  dadur_testing::TempDir dir;
  auto engine = node_engine("sqlite::memory:", dir.path());
  const std::string k32 = dadur_base::base64::encode(std::vector<std::uint8_t>(32, 3));
  const std::string k31 = dadur_base::base64::encode(std::vector<std::uint8_t>(31, 3));
  struct Case {
    std::optional<std::string> x, e;
    std::string error;
  } cases[] = {
      {k32, std::nullopt,
       "backend: local_identity_aggregate: RET-transport pubkeys are both-or-neither (got exactly one of "
       "transport_x25519_b64 / transport_ed25519_b64)"},
      {std::nullopt, k32, "backend: local_identity_aggregate: RET-transport pubkeys are both-or-neither (got exactly one of "
                          "transport_x25519_b64 / transport_ed25519_b64)"},
      {"not base64!", k32, "backend: local_identity_aggregate: transport x25519 base64: "},
      {k32, k31, "backend: local_identity_aggregate: transport ed25519 is 31 bytes, expected 32"},
  };
  for (const auto& c : cases) {
    auto agg = run(engine.local_identity_aggregate(c.x, c.e));
    ASSERT_FALSE(agg.has_value());
    EXPECT_THAT(agg.error().to_string(), StartsWith(c.error));
  }
  // The refused calls still created the content keys; the content X25519 key may not be reused.
  auto ok = run(engine.local_identity_aggregate(std::nullopt, std::nullopt));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_FALSE(ok->dadezaver_x25519_pubkey_b64.has_value());
  EXPECT_NE(ok->to_json().find("\"dadezaver_x25519_pubkey_b64\":null"), std::string::npos);
  auto reuse = run(engine.local_identity_aggregate(*ok->content_x25519_pubkey_b64, k32));
  ASSERT_FALSE(reuse.has_value());
  EXPECT_THAT(reuse.error().to_string(), HasSubstr("RET-transport x25519 equals the content-KEM x25519"));
}

TEST(ContentKeys, EngineWithoutLocalSignerNamesTheAlias) {
  dadur_testing::TempDir dir;
  auto backend = run(build_backend("sqlite::memory:"));
  ASSERT_TRUE(backend.has_value());
  auto engine = Engine::from_shared(*backend, ed25519_signer("plain-alias"), key_storage(dir.path()));
  auto agg = run(engine.local_identity_aggregate(std::nullopt, std::nullopt));
  ASSERT_TRUE(agg.has_value()) << agg.error().to_string();
  EXPECT_EQ(agg->key_id, "plain-alias");
  EXPECT_FALSE(agg->pqc_key_id.has_value());
  EXPECT_FALSE(agg->ml_dsa_65_pubkey_b64.has_value());
  EXPECT_FALSE(agg->did_key.has_value());
}

TEST(ContentKeys, ClearRowIsSealedInPlaceAndKeepsItsKey) {
  dadur_testing::TempDir dir;
  auto engine = node_engine("sqlite::memory:", dir.path());
  const std::string clear = dadur_base::base64::encode(std::vector<std::uint8_t>(32, 0x5a));
  sqlite_exec(engine, "INSERT INTO federation_content_master (id, key_kind, master_key_b64, descriptor) VALUES (0, "
                      "'software', '" + clear + "', 'software content-at-rest master (no hardware seed wired)')");
  auto master = load_or_init_content_master(engine.backend(), engine.content_key_storage().get());
  ASSERT_TRUE(master.has_value()) << master.error().to_string();
  EXPECT_EQ(std::vector<std::uint8_t>(master->data(), master->data() + 32), std::vector<std::uint8_t>(32, 0x5a));
  auto row = sqlite_master_row(engine);
  EXPECT_EQ(row->descriptor, CONTENT_MASTER_SEALED_DESCRIPTOR);
  EXPECT_NE(row->master_key_b64, clear);
  auto reread = load_or_init_content_master(engine.backend(), engine.content_key_storage().get());
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(reread->data(), reread->data() + 32), std::vector<std::uint8_t>(32, 0x5a));
}

TEST(ContentKeys, MissingOrWrongWrappingKeyIsAnErrorNeverANewMaster) {
  dadur_testing::TempDir dir, other;
  auto engine = node_engine("sqlite::memory:", dir.path());
  ASSERT_TRUE(run(engine.local_identity_aggregate(std::nullopt, std::nullopt)).has_value());
  const auto before = sqlite_master_row(engine)->master_key_b64;

  auto wrong = load_or_init_content_master(engine.backend(), key_storage(other.path()).get());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().to_string(), HasSubstr("wrapping key content-master-wrap cannot be read"));

  // Another storage whose wrapping key exists but is not the one that sealed the row.
  auto third = key_storage(other.path());
  ASSERT_TRUE(third->store("content-master-wrap", std::vector<std::uint8_t>(32, 1)).has_value());
  auto mismatch = load_or_init_content_master(engine.backend(), third.get());
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_THAT(mismatch.error().to_string(), HasSubstr("does not open the stored master"));

  auto none = load_or_init_content_master(engine.backend(), nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(sqlite_master_row(engine)->master_key_b64, before);
}

TEST(ContentKeys, ClearRowOfWrongLengthFails) {
  dadur_testing::TempDir dir;
  auto engine = node_engine("sqlite::memory:", dir.path());
  sqlite_exec(engine, "INSERT INTO federation_content_master (id, key_kind, master_key_b64, descriptor) VALUES (0, "
                      "'software', NULL, 'software content-at-rest master (no hardware seed wired)')");
  auto agg = run(engine.local_identity_aggregate(std::nullopt, std::nullopt));
  ASSERT_FALSE(agg.has_value());
  EXPECT_EQ(agg.error().to_string(), "backend: content-master is 0 bytes, expected 32");
}

TEST(ContentKeys, ConcurrentFirstCallsAgree) {
  dadur_testing::TempDir dir;
  auto engine = node_engine("sqlite:///" + (dir / "race.db").string(), dir.path());
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto agg = run(engine.local_identity_aggregate(std::nullopt, std::nullopt));
      seen[i] = agg ? *agg->content_ml_kem_768_pubkey_b64 : agg.error().to_string();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 1; i < 4; ++i) EXPECT_EQ(seen[i], seen[0]);
}

TEST(ContentKeys, TwoProcessesRacingOnePostgresDatabaseAgree) {
  DADUR_REQUIRE_PG();
  dadur_testing::PgDatabase db;
  dadur_testing::TempDir dir;
  {
    // Migrate first so both processes race only on the content keys.
    auto backend = run(build_backend(db.url()));
    ASSERT_TRUE(backend.has_value()) << backend.error().to_string();
  }
  std::vector<dadur_testing::ProcessResult> results(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      results[i] = dadur_testing::run_process({DADUR_ENGINE_IDENTITY_BIN, db.url(), dir.path().string()});
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(results[0].out, results[1].out);
  EXPECT_THAT(results[0].out, HasSubstr("content_ml_kem_768_pubkey_b64"));
}

}  // namespace
}  // namespace dadur_persist::engine
