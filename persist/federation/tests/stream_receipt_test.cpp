// Delivery receipts: the signing bytes against Python's struct, signatures made by pyca and
// checked through a key directory, the JSON reader and writer.
#include "persist/federation/stream_receipt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/parse.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_persist::federation::stream_receipt;
namespace kd = dadur_persist::verify::key_directory;

class Keys final : public kd::KeyDirectory {
 public:
  std::map<std::string, kd::KeyRecord, std::less<>> keys;
  std::expected<std::optional<kd::KeyRecord>, kd::DirectoryError> lookup_public_key(
      std::string_view key_id) const override {
    auto it = keys.find(key_id);
    if (it == keys.end()) return std::optional<kd::KeyRecord>{};
    return std::optional(it->second);
  }
};

Sha256 root_of(std::uint8_t seed) {
  Sha256 r;
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(seed + i);
  return r;
}

// Python builds the signing bytes with struct from the receipt's fields and signs them with a
// fresh Ed25519 key and, bound to that signature (the bytes followed by it), a fresh ML-DSA-65
// key; it also signs the bytes with the two identifiers swapped.
constexpr const char* SIGNER = R"(
import base64, json, struct, sys
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa
r = json.loads(sys.stdin.read())
def sb(first, second):
    a, b = first.encode(), second.encode()
    return (b"dadur-delivery-receipt/v1" + struct.pack("<I", len(a)) + a + struct.pack("<I", len(b)) + b +
            struct.pack("<Q", r["epoch"]) + bytes(r["chunk_root"]) + struct.pack("<Q", r["k"]))
ed = ed25519.Ed25519PrivateKey.generate()
ml = mldsa.MLDSA65PrivateKey.generate()
b64 = lambda b: base64.b64encode(b).decode()
good = sb(r["subscriber_key_id"], r["stream_id"])
swapped = sb(r["stream_id"], r["subscriber_key_id"])
sys.stdout.write(json.dumps({
    "bytes": good.hex(),
    "ed_pub": b64(ed.public_key().public_bytes_raw()), "ml_pub": b64(ml.public_key().public_bytes_raw()),
    "ed_sig": b64(ed.sign(good)), "ml_sig": b64(ml.sign(good + ed.sign(good))),
    "ed_sig_swapped": b64(ed.sign(swapped)), "ml_sig_swapped": b64(ml.sign(swapped + ed.sign(swapped))),
}))
)";

dadur_base::Bytes b64(const dadur_base::json::Value& v) { return dadur_base::base64::decode(*v.as_string()).value(); }

TEST(DeliveryReceipt, SigningBytesAndSignaturesMatchPython) {
  if (dadur_testing::pyca_python().empty()) GTEST_SKIP() << "no pyca/cryptography";
  DeliveryReceipt receipt;
  receipt.stream_id = "stream-7";
  receipt.subscriber_key_id = "subscriber-ключ";
  receipt.epoch = 0x0102030405060708ULL;
  receipt.k = 9;
  receipt.chunk_root = root_of(3);
  std::string root_json = "[";
  for (std::size_t i = 0; i < 32; ++i) root_json += (i ? "," : "") + std::to_string(receipt.chunk_root[i]);
  root_json += "]";
  const std::string input = R"({"stream_id":"stream-7","subscriber_key_id":"subscriber-ключ","epoch":)" +
                            std::to_string(receipt.epoch) + R"(,"k":9,"chunk_root":)" + root_json + "}";
  auto out = dadur_base::json::parse(dadur_testing::run_python(dadur_testing::pyca_python(), SIGNER, input));
  ASSERT_TRUE(out.has_value());
  const auto& o = *out;
  const auto ours = receipt_signing_bytes(receipt.subscriber_key_id, receipt.stream_id, receipt.epoch,
                                          receipt.chunk_root, receipt.k);
  EXPECT_EQ(dadur_base::hex::encode(ours), *o["bytes"].as_string());
  EXPECT_EQ(ours.size(), 81 + receipt.subscriber_key_id.size() + receipt.stream_id.size());

  Keys keys;
  keys.keys[receipt.subscriber_key_id] =
      kd::KeyRecord{receipt.subscriber_key_id, std::string(*o["ed_pub"].as_string()), std::string(*o["ml_pub"].as_string())};
  receipt.signature.classical.signature = b64(o["ed_sig"]);
  receipt.signature.pqc.signature = b64(o["ml_sig"]);
  EXPECT_TRUE(verify_receipt_signature(keys, receipt).has_value());

  // The identifiers in the other order do not verify.
  DeliveryReceipt swapped = receipt;
  swapped.signature.classical.signature = b64(o["ed_sig_swapped"]);
  swapped.signature.pqc.signature = b64(o["ml_sig_swapped"]);
  auto refused = verify_receipt_signature(keys, swapped);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().to_string(),
              ::testing::StartsWith("invalid argument: put_delivery_receipt: subscriber signature verification failed "
                                    "for key_id=subscriber-ключ: "));
  // A changed field, ClassicalOnly, and an unknown key are refused.
  DeliveryReceipt other_k = receipt;
  other_k.k = 10;
  EXPECT_FALSE(verify_receipt_signature(keys, other_k).has_value());
  DeliveryReceipt classical = receipt;
  classical.signature.mode = dadur_crypto::SignatureMode::ClassicalOnly;
  EXPECT_EQ(verify_receipt_signature(keys, classical).error().kind(), BlobError::Kind::InvalidArgument);
  DeliveryReceipt unknown = receipt;
  unknown.subscriber_key_id = "nobody";
  auto u = verify_receipt_signature(keys, unknown);
  ASSERT_FALSE(u.has_value());
  EXPECT_THAT(u.error().to_string(), ::testing::HasSubstr("key_id=nobody: "));
  EXPECT_THAT(u.error().to_string(), ::testing::HasSubstr("verify_unknown_key"));
}

TEST(DeliveryReceipt, JsonForms) {
  DeliveryReceipt r;
  r.stream_id = "s";
  r.subscriber_key_id = "a";
  r.epoch = 18446744073709551615ULL;
  r.k = 2;
  r.chunk_root = root_of(200);
  const std::string text = to_json(r);
  EXPECT_THAT(text, ::testing::StartsWith(R"({"stream_id":"s","subscriber_key_id":"a","epoch":18446744073709551615,"k":2,"chunk_root":[200,201,)"));
  EXPECT_EQ(receipt_from_json(text).value(), r);
  EXPECT_EQ(receipts_to_json({}), "[]");
  EXPECT_EQ(receipts_to_json({r, r}), "[" + text + "," + text + "]");

  std::string root32 = "[";
  for (int i = 0; i < 32; ++i) root32 += (i ? "," : "") + std::to_string(i);
  const std::string sig = dadur_crypto::to_json(r.signature);
  auto with_root = [&](const std::string& root) {
    return R"({"stream_id":"s","subscriber_key_id":"a","epoch":1,"k":2,"chunk_root":)" + root + R"(,"signature":)" +
           sig + "}";
  };
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"object", with_root(root32 + "]"), true},
      {"extra key", R"({"x":1,)" + with_root(root32 + "]").substr(1), true},
      {"array form", R"(["s","a",1,2,)" + root32 + "]," + sig + "]", true},
      {"31 integers", with_root("[" + root32.substr(3) + "]"), false},
      {"33 integers", with_root(root32 + ",0]"), false},
      {"integer over 255", with_root("[256" + root32.substr(2) + "]"), false},
      {"repeated key", R"({"k":3,)" + with_root(root32 + "]").substr(1), false},
      {"missing signature", R"({"stream_id":"s","subscriber_key_id":"a","epoch":1,"k":2,"chunk_root":)" + root32 + "]}",
       false},
      {"negative k", R"({"stream_id":"s","subscriber_key_id":"a","epoch":1,"k":-1,"chunk_root":)" + root32 +
                         R"(],"signature":)" + sig + "}",
       false},
  };
  for (const auto& c : cases) {
    auto parsed = receipt_from_json(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.name << ": " << (parsed ? "" : parsed.error());
    if (parsed) {
      EXPECT_EQ(parsed->k, 2U);
      EXPECT_EQ(parsed->chunk_root[31], 31);
    }
  }
}

}  // namespace
