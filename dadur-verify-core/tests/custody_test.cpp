#include "dadur-verify-core/src/roriri_custody_attestation.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "base/src/json/parse.hpp"
#include "dadur-verify-core/src/jcs.hpp"
#include "dadur-verify-core/tests/support.hpp"
#include "testing/src/testing.hpp"

namespace dadur_verify_core::roriri_custody_attestation {
namespace {

namespace json = dadur_base::json;
using testing::Holder;

// A vendor hierarchy and device certificates made with the openssl command: root -> intermediate
// -> f9 device certificate -> slot 9c attestation certificates with the vendor extensions.
class Pki {
 public:
  Pki() {
    root("root");
    root("other_root");
    issue("intermediate", new_key("intermediate"), "root", {"basicConstraints=critical,CA:true"});
    issue("f9", new_key("f9"), "intermediate", {"basicConstraints=critical,CA:true", "1.3.6.1.4.1.41482.3.10=DER:05:00"});
    issue("f9_nofips", new_key("f9_nofips"), "intermediate", {"basicConstraints=critical,CA:true"});
    issue("f9_by_other", key_file("f9"), "other_root", {"basicConstraints=critical,CA:true", "1.3.6.1.4.1.41482.3.10=DER:05:00"});
  }

  // A slot 9c certificate for `key` (a key file name) signed by `issuer`, with extension lines.
  Bytes leaf(const std::string& name, const std::string& key, const std::string& issuer,
             const std::vector<std::string>& extensions, const std::string& days = "30") {
    issue(name, key, issuer, extensions, days);
    return der(name);
  }

  // A key file for an Ed25519 seed (PKCS#8 wrapping of the raw seed).
  std::string ed25519_key(const std::string& name, const Bytes& seed) {
    Bytes pkcs8 = testing::unhex("302e020100300506032b657004220420");
    pkcs8.insert(pkcs8.end(), seed.begin(), seed.end());
    std::ofstream(dir_ / (name + ".der"), std::ios::binary).write(reinterpret_cast<const char*>(pkcs8.data()),
                                                                 static_cast<std::streamsize>(pkcs8.size()));
    run({"openssl", "pkey", "-inform", "DER", "-in", path(name + ".der"), "-out", path(name + ".key")});
    return key_file(name);
  }
  std::string new_key(const std::string& name) {
    run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path(name + ".key")});
    return key_file(name);
  }
  std::string key_file(const std::string& name) const { return path(name + ".key"); }
  std::string pem(const std::string& name) const { return path(name + ".pem"); }

  Bytes der(const std::string& name) {
    run({"openssl", "x509", "-in", pem(name), "-outform", "DER", "-out", path(name + ".crt")});
    std::ifstream in(dir_ / (name + ".crt"), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::string path(const std::string& file) const { return (dir_ / file).string(); }

  void run(const std::vector<std::string>& argv) {
    auto r = dadur_testing::run_process(argv);
    ASSERT_EQ(r.exit_code, 0) << argv[1] << ": " << r.err;
  }

  void root(const std::string& name) {
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key_file(name),
         "-out", pem(name), "-subj", "/CN=" + name, "-days", "3650", "-addext", "basicConstraints=critical,CA:true"});
  }

  void issue(const std::string& name, const std::string& key, const std::string& issuer,
             const std::vector<std::string>& extensions, const std::string& days = "3650") {
    run({"openssl", "req", "-new", "-key", key, "-subj", "/CN=" + name, "-out", path(name + ".csr")});
    std::ofstream ext(dir_ / (name + ".ext"));
    for (const auto& line : extensions) ext << line << "\n";
    ext.close();
    run({"openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA", pem(issuer), "-CAkey", key_file(issuer), "-set_serial",
         std::to_string(++serial_), "-days", days, "-extfile", path(name + ".ext"), "-out", pem(name)});
  }

  dadur_testing::TempDir temp_;
  std::filesystem::path dir_ = temp_.path();
  int serial_ = 0;
};

const std::vector<std::string> GOOD_EXTENSIONS = {"1.3.6.1.4.1.41482.3.3=DER:05:07:02",
                                                  "1.3.6.1.4.1.41482.3.7=DER:02:04:01:02:03:04",
                                                  "1.3.6.1.4.1.41482.3.8=DER:01:02"};

class Custody : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (dadur_testing::run_process({"openssl", "version"}).exit_code != 0) return;
    pki_ = new Pki;
    holder_ = new Holder(Holder::make("holder-9c", 61));
    holder_key_ = new std::string(pki_->ed25519_key("holder", testing::seed(61)));
    good_leaf_ = new Bytes(pki_->leaf("good", *holder_key_, "f9", GOOD_EXTENSIONS));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete holder_;
    delete holder_key_;
    delete good_leaf_;
    pki_ = nullptr;
  }
  void SetUp() override {
    if (!pki_) GTEST_SKIP() << "the openssl command is not installed";
  }

  std::vector<Bytes> chain(const std::string& f9 = "f9") const { return {pki_->der(f9), pki_->der("intermediate")}; }
  Bytes root() const { return pki_->der("root"); }
  Bytes holder_ed_key() const { return *holder_->ed25519->public_key(); }

  // A custody attestation over the given evidence, the envelope edited by `edit` before signing.
  vuv_outbox::SignedVuvObject attestation(const Bytes& leaf, const std::vector<Bytes>& chain_der,
                                          const std::function<void(json::Object&)>& edit = {}) const {
    std::vector<std::string> chain_digests, chain_hex;
    for (const auto& c : chain_der) {
      chain_digests.push_back(sha256_hex(c));
      chain_hex.push_back(testing::hex(c));
    }
    json::Value envelope = custody_envelope(holder_->id, holder_->ed25519_public_base64(),
                                            sha256_hex(holder_->mldsa65->public_key_bytes()), sha256_hex(leaf), chain_digests,
                                            "portable_2fa", "2026-06-23T03:49:12Z");
    if (edit) edit(*envelope.as_object());
    const auto signature = holder_->sign(*jcs::canonicalize(envelope));
    json::Array hex_values;
    for (const auto& h : chain_hex) hex_values.push_back(h);
    json::Object body{{"signed_envelope", envelope},
                      {"ed25519_signature_base64", signature.ed25519_signature_base64},
                      {"mldsa65_signature_base64", *signature.mldsa65_signature_base64},
                      {"yubikey_piv_attestation_9c_hex", testing::hex(leaf)},
                      {"yubikey_attestation_chain_hex", std::move(hex_values)}};
    return vuv_outbox::SignedVuvObject::create(CUSTODY_KIND, holder_->id, "2026-06-23T03:49:12Z", json::Value(std::move(body)));
  }

  static Pki* pki_;
  static Holder* holder_;
  static std::string* holder_key_;
  static Bytes* good_leaf_;
};
Pki* Custody::pki_ = nullptr;
Holder* Custody::holder_ = nullptr;
std::string* Custody::holder_key_ = nullptr;
Bytes* Custody::good_leaf_ = nullptr;

TEST_F(Custody, AcceptsAGoodAttestation) {
  const auto object = attestation(*good_leaf_, chain());
  auto verdict = verify_roriri_custody_attestation(object, holder_->member(), root());
  ASSERT_TRUE(verdict) << verdict.error().to_string();
  EXPECT_EQ(*verdict, (CustodyVerdict{"YubiKey_5_FIPS", "portable_2fa", "5.7.2", 0x01020304u, true, true}));
  auto platform = custody_attestation_to_platform_attestation(object, *verdict);
  ASSERT_TRUE(platform);
  const auto& element = std::get<dadur_keyring::ExternalSecureElementAttestation>(*platform);
  EXPECT_EQ(element.hardware_class, "YubiKey_5_FIPS");
  EXPECT_EQ(element.attestation_cert_der, *good_leaf_);
  EXPECT_EQ(element.attestation_chain_der, chain());
  EXPECT_EQ(element.firmware, "5.7.2");
  EXPECT_EQ(element.serial, 0x01020304u);
  EXPECT_TRUE(element.fips_certified && element.touch_always);
}

// Certificate validity periods are not examined: the attestation shows where the key was made.
TEST_F(Custody, AnExpiredLeafStillAttests) {
  const Bytes expired = pki_->leaf("expired", *holder_key_, "f9", GOOD_EXTENSIONS, "-1");
  EXPECT_TRUE(verify_yubikey_piv_attestation(expired, chain(), root(), holder_ed_key()));
}

TEST_F(Custody, ExtensionForms) {
  struct Case {
    const char* name;
    std::vector<std::string> extensions;
    std::expected<std::string, std::string> firmware_or_error;
  } cases[] = {
      {"wrapped", {"1.3.6.1.4.1.41482.3.3=DER:04:03:05:07:02", "1.3.6.1.4.1.41482.3.8=DER:04:02:01:02"}, "5.7.2"},
      {"two-byte firmware", {"1.3.6.1.4.1.41482.3.3=DER:05:07", "1.3.6.1.4.1.41482.3.8=DER:01:02"}, ""},
      {"touch cached", {"1.3.6.1.4.1.41482.3.8=DER:04:02:01:03"},
       std::unexpected("custody floor not met: touch policy is not 'always' — every roriri signature must require a touch")},
      {"no policy", {"1.3.6.1.4.1.41482.3.3=DER:05:07:02"},
       std::unexpected("custody floor not met: touch policy is not 'always' — every roriri signature must require a touch")},
  };
  int n = 0;
  for (const auto& c : cases) {
    const Bytes leaf = pki_->leaf("ext" + std::to_string(++n), *holder_key_, "f9", c.extensions);
    auto verdict = verify_yubikey_piv_attestation(leaf, chain(), root(), holder_ed_key());
    if (c.firmware_or_error) {
      ASSERT_TRUE(verdict) << c.name << ": " << verdict.error().to_string();
      EXPECT_EQ(verdict->firmware, *c.firmware_or_error) << c.name;
      EXPECT_EQ(verdict->custody_tier, "") << c.name;
      EXPECT_FALSE(verdict->serial) << c.name;
    } else {
      ASSERT_FALSE(verdict) << c.name;
      EXPECT_EQ(verdict.error().to_string(), c.firmware_or_error.error()) << c.name;
    }
  }
  // Without firmware, the platform record leaves it out.
  const Bytes short_firmware = pki_->leaf("short_fw", *holder_key_, "f9", {"1.3.6.1.4.1.41482.3.3=DER:05:07", "1.3.6.1.4.1.41482.3.8=DER:01:02"});
  const auto object = attestation(short_firmware, chain());
  auto verdict = verify_roriri_custody_attestation(object, holder_->member(), root());
  ASSERT_TRUE(verdict);
  auto platform = custody_attestation_to_platform_attestation(object, *verdict);
  EXPECT_FALSE(std::get<dadur_keyring::ExternalSecureElementAttestation>(*platform).firmware);
}

TEST_F(Custody, ChainFailures) {
  const Bytes p256_leaf = pki_->leaf("p256", pki_->new_key("p256"), "f9", GOOD_EXTENSIONS);
  const Bytes other_key_leaf = pki_->leaf("other", pki_->ed25519_key("other", testing::seed(99)), "f9", GOOD_EXTENSIONS);
  const Bytes nofips_leaf = pki_->leaf("nofips", *holder_key_, "f9_nofips", GOOD_EXTENSIONS);
  const Bytes by_intermediate = pki_->leaf("by_intermediate", *holder_key_, "intermediate", GOOD_EXTENSIONS);
  struct Case {
    const char* name;
    Bytes leaf;
    std::vector<Bytes> chain;
    Bytes root;
    const char* message;  // the start of the display text
  } cases[] = {
      {"empty chain", *good_leaf_, {}, root(), "attestation chain invalid: empty attestation chain (need at least the f9 device cert)"},
      {"wrong root", *good_leaf_, chain(), pki_->der("other_root"), "attestation chain invalid: top of chain not signed by the pinned Yubico root: "},
      {"broken link", *good_leaf_, chain("f9_by_other"), root(), "attestation chain invalid: attestation chain link 0→1 broken: "},
      {"9c not under f9", by_intermediate, chain(), root(), "attestation chain invalid: 9c not signed by f9: "},
      {"P-256 key", p256_leaf, chain(), root(), "custody floor not met: attested key is not Ed25519"},
      {"another key", other_key_leaf, chain(), root(), "the attested key is not the holder's federation Ed25519 key"},
      {"no FIPS mark", nofips_leaf, chain("f9_nofips"), root(),
       "custody floor not met: YubiKey is not FIPS-certified (no 1.3.6.1.4.1.41482.3.10 on the f9 cert)"},
      {"bad 9c", Bytes{1, 2, 3}, chain(), root(), "could not parse 9c certificate"},
      {"bad chain", *good_leaf_, {Bytes{1, 2}}, root(), "could not parse chain certificate"},
      {"bad root", *good_leaf_, chain(), Bytes{}, "could not parse root certificate"},
  };
  for (const auto& c : cases) {
    auto r = verify_yubikey_piv_attestation(c.leaf, c.chain, c.root, holder_ed_key());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().to_string().starts_with(c.message)) << c.name << ": " << r.error().to_string();
  }
}

TEST_F(Custody, AttestationFailures) {
  const auto edit_envelope = [&](const char* member, json::Value value) {
    return attestation(*good_leaf_, chain(), [=](json::Object& e) { e.set(member, value); });
  };
  auto no_pq = attestation(*good_leaf_, chain());
  no_pq.body.as_object()->erase("mldsa65_signature_base64");
  auto wrong_kind = attestation(*good_leaf_, chain());
  wrong_kind.kind = "roriri_invocation";
  auto upper_case = attestation(*good_leaf_, chain(), [&](json::Object& e) {
    std::string digest = sha256_hex(*good_leaf_);
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    e.set("yubikey_piv_attestation_9c_sha256", digest);
  });
  EXPECT_TRUE(verify_roriri_custody_attestation(upper_case, holder_->member(), root()));
  auto one_digit = attestation(*good_leaf_, chain(), [&](json::Object& e) {
    std::string digest = sha256_hex(*good_leaf_);
    digest[0] = digest[0] == '0' ? '1' : '0';
    e.set("yubikey_piv_attestation_9c_sha256", digest);
  });
  auto short_commitments = attestation(*good_leaf_, chain(), [&](json::Object& e) {
    e.set("yubikey_attestation_chain_sha256", json::Array{sha256_hex(chain()[0])});
  });
  auto holder_without_pq = holder_->member();
  holder_without_pq.mldsa65_public_key_base64.reset();
  struct Case {
    const char* name;
    vuv_outbox::SignedVuvObject object;
    threshold::ThresholdMember holder;
    const char* message;
  } cases[] = {
      {"kind", wrong_kind, holder_->member(), "not a custody attestation: kind \"roriri_invocation\""},
      {"no ML-DSA-65 half", no_pq, holder_->member(), "bundle hybrid signature did not verify"},
      {"holder without ML-DSA-65 key", attestation(*good_leaf_, chain()), holder_without_pq, "bundle hybrid signature did not verify"},
      {"another holder", edit_envelope("holder_key_id", "holder-x"), holder_->member(),
       "malformed custody attestation: field \"holder_key_id (≠ resolved member_id)\""},
      {"another key text", edit_envelope("ed25519_public_key_base64", "AAAA"), holder_->member(),
       "malformed custody attestation: field \"ed25519_public_key_base64 (≠ resolved member key)\""},
      {"another ML-DSA-65 digest", edit_envelope("mldsa65_public_key_sha256", std::string(64, '0')), holder_->member(),
       "malformed custody attestation: field \"mldsa65_public_key_sha256 (≠ resolved member key)\""},
      {"tier", edit_envelope("custody_tier", "portable"), holder_->member(), "custody floor not met: unrecognized custody_tier \"portable\""},
      {"tier missing", attestation(*good_leaf_, chain(), [](json::Object& e) { e.erase("custody_tier"); }), holder_->member(),
       "malformed custody attestation: field \"custody_tier\""},
      {"9c commitment", one_digit, holder_->member(),
       "malformed custody attestation: field \"yubikey_piv_attestation_9c (evidence ≠ signed sha256 commitment)\""},
      {"chain lengths", short_commitments, holder_->member(),
       "malformed custody attestation: field \"chain evidence length ≠ signed commitment length\""},
  };
  for (const auto& c : cases) {
    auto r = verify_roriri_custody_attestation(c.object, c.holder, root());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
  }
}

TEST_F(Custody, LoadsThePinnedRootFromPemOrDer) {
  const Bytes der = root();
  auto from_pem = load_vendor_root(pki_->pem("root"));
  ASSERT_TRUE(from_pem) << from_pem.error().to_string();
  EXPECT_EQ(*from_pem, der);
  dadur_testing::TempDir dir;
  std::ofstream(dir / "root.der", std::ios::binary).write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  EXPECT_EQ(load_vendor_root(dir / "root.der"), der);
  std::ofstream(dir / "junk") << "not a certificate";
  EXPECT_EQ(load_vendor_root(dir / "junk").error().to_string(),
            "Integrity check error: pinned vendor root " + (dir / "junk").string() + " is not an X.509 certificate");
  EXPECT_TRUE(load_vendor_root(dir / "missing").error().to_string().starts_with("Integrity check error: reading pinned vendor root "));
}

}  // namespace
}  // namespace dadur_verify_core::roriri_custody_attestation
