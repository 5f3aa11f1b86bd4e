// Test support: attestations and key rows signed by pyca/cryptography. Keys derive from their
// names; each envelope's RFC 8785 bytes are signed with Ed25519, then ML-DSA-65 over the bytes
// followed by the Ed25519 signature.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/federation/types.hpp"
#include "testing/src/testing.hpp"

namespace dadur_persist::store::store_testing {

namespace pyca_support {
namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
using federation::types::Attestation;
using Instant = rfc3339::Instant;
}  // namespace pyca_support
using namespace pyca_support;

inline Instant at(std::string_view text) { return rfc3339::parse_strict(text)->instant; }

// Keys derive from their names; pyca signs each envelope's RFC 8785 bytes, written here by a
// small canonicaliser of Python's own (Ed25519, then ML-DSA-65 over the bytes followed by the
// Ed25519 signature).
inline constexpr const char* kSigner = R"PY(
import base64, hashlib, json, sys
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa
from decimal import Decimal
b64 = lambda b: base64.b64encode(b).decode()
def number(n):
    # RFC 8785 writes numbers as ECMAScript does: integers exact up to 2^53, beyond that the
    # shortest double in positional form (the fixtures hold integers only).
    assert isinstance(n, int)
    return str(n) if abs(n) <= 2 ** 53 else format(Decimal(repr(float(n))), "f")
def canon(v):
    if isinstance(v, dict):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + canon(v[k]) for k in sorted(v)) + "}"
    if isinstance(v, list):
        return "[" + ",".join(canon(x) for x in v) + "]"
    if isinstance(v, bool) or v is None or isinstance(v, str):
        return json.dumps(v, ensure_ascii=False)
    return number(v)
def keys(name):
    ed = ed25519.Ed25519PrivateKey.from_private_bytes(hashlib.sha256(b"ed:" + name.encode()).digest())
    ml = mldsa.MLDSA65PrivateKey.from_seed_bytes(hashlib.sha256(b"ml:" + name.encode()).digest())
    return ed, ml
req = json.load(sys.stdin)
out = {"keys": {}, "signed": []}
for name in req["keys"]:
    ed, ml = keys(name)
    out["keys"][name] = [b64(ed.public_key().public_bytes_raw()), b64(ml.public_key().public_bytes_raw())]
for item in req["sign"]:
    ed, ml = keys(item["signer"])
    msg = canon(item["envelope"]).encode()
    es = ed.sign(msg)
    out["signed"].append({"hash": hashlib.sha256(msg).hexdigest(), "ed": b64(es), "ml": b64(ml.sign(msg + es))})
print(json.dumps(out))
)PY";

struct Signed {
  std::string hash, ed, ml;
};

// One signing round: the public keys of the named keys and the signatures of the queued envelopes.
class Pyca {
 public:
  std::size_t sign(const std::string& signer, const json::Value& envelope) {
    json::Object item{{"signer", signer}, {"envelope", envelope}};
    queue_.emplace_back(std::move(item));
    return queue_.size() - 1;
  }
  void run(const std::vector<std::string>& key_names) {
    json::Array names;
    for (const auto& n : key_names) names.emplace_back(n);
    json::Object req{{"keys", std::move(names)}, {"sign", queue_}};
    auto out = json::parse(dadur_testing::run_python(dadur_testing::pyca_python(), kSigner, json::to_text(json::Value(req))));
    ASSERT_TRUE(out);
    for (const auto& [name, pair] : *out->find("keys")->as_object()) {
      keys_[name] = {std::string(*(*pair.as_array())[0].as_string()), std::string(*(*pair.as_array())[1].as_string())};
    }
    for (const auto& s : *out->find("signed")->as_array()) {
      signed_.push_back({std::string(*s.find("hash")->as_string()), std::string(*s.find("ed")->as_string()),
                         std::string(*s.find("ml")->as_string())});
    }
  }
  const Signed& at(std::size_t i) const { return signed_.at(i); }
  const std::pair<std::string, std::string>& key(const std::string& name) const { return keys_.at(name); }

 private:
  json::Array queue_;
  std::map<std::string, std::pair<std::string, std::string>> keys_;
  std::vector<Signed> signed_;
};

inline std::string uuid(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

// The key row of a pyca key, self-signed in form only (its signature is not checked on put);
// without `hybrid` it carries no ML-DSA-65 key.
inline federation::types::KeyRecord pyca_key_record(const Pyca& pyca, const std::string& name, const std::string& type,
                                                    bool hybrid = true) {
  federation::types::KeyRecord k;
  k.key_id = name;
  k.pubkey_ed25519_base64 = pyca.key(name).first;
  if (hybrid) k.pubkey_ml_dsa_65_base64 = pyca.key(name).second;
  k.algorithm = "hybrid";
  k.identity_type = type;
  k.identity_ref = "ref-" + name;
  k.valid_from = at("2025-01-01T00:00:00Z");
  k.registration_envelope = json::Object{{"kind", "register"}};
  k.original_content_hash = "00";
  k.scrub_signature_classical = "c2ln";
  k.scrub_key_id = name;
  k.scrub_timestamp = at("2025-01-01T00:00:00Z");
  return k;
}

inline Attestation make(int id, std::string type, std::string attester, std::string attested, json::Object envelope,
                 std::vector<std::string> subjects = {}, std::string asserted = "2025-08-01T00:00:00Z") {
  Attestation a;
  a.attestation_id = uuid(id);
  a.attesting_key_id = attester;
  a.attested_key_id = attested;
  a.attestation_type = type;
  a.asserted_at = at(asserted);
  a.scrub_key_id = attester;
  a.scrub_timestamp = a.asserted_at;
  a.pqc_completed_at = a.asserted_at;
  a.subject_key_ids = subjects;
  envelope["attested_key_id"] = json::Value(attested);
  envelope["attestation_type"] = json::Value(type);
  a.attestation_envelope = json::Value(std::move(envelope));
  return a;
}

}  // namespace dadur_persist::store::store_testing
