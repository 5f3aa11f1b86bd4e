#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/src/hex.hpp"
#include "dadur-keyring/src/p256.hpp"
#include "dadur-keyring/src/pkcs11.hpp"
#include "dadur-keyring/tests/support.hpp"
#include "testing/src/testing.hpp"

using namespace dadur_keyring;
using dadur_testing::TempDir;
using keyring_test::from_hex;

namespace {

const char* kPin = "4321";

std::filesystem::path softhsm_module() {
  for (const char* p : {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"})
    if (std::filesystem::exists(p)) return p;
  return {};
}

#define REQUIRE_SOFTHSM()                                                            \
  do {                                                                               \
    if (softhsm_module().empty()) {                                                  \
      if (dadur_testing::under_ci()) FAIL() << "SoftHSM2 is not installed under CI"; \
      GTEST_SKIP() << "SoftHSM2 is not installed";                                   \
    }                                                                                \
  } while (0)

// A SoftHSM2 token store of its own; keys are made by openssl and imported by softhsm2-util.
class SoftHsm {
 public:
  SoftHsm() {
    std::filesystem::create_directory(dir_ / "tokens");
    auto conf = dir_ / "softhsm2.conf";
    std::string text = "directories.tokendir = " + (dir_ / "tokens").string() +
                       "\nobjectstore.backend = file\nlog.level = ERROR\n";
    keyring_test::write_file(conf, dadur_base::as_bytes(text));
    ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
  }

  void init_token(const std::string& label) {
    run({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", "123456", "--pin", kPin});
  }

  // Makes a key with openssl ("ED25519", "P-256" or "RSA"), imports it and returns its PEM path.
  std::filesystem::path import_key(const std::string& token, const std::string& kind, const std::string& label,
                                   const std::string& id_hex) {
    auto pem = dir_ / (token + "-" + label + "-" + id_hex + ".pem");
    if (kind == "ED25519")
      run({"openssl", "genpkey", "-algorithm", "ED25519", "-out", pem.string()});
    else if (kind == "RSA")
      run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", pem.string()});
    else
      run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", pem.string()});
    run({"softhsm2-util", "--import", pem.string(), "--token", token, "--label", label, "--id", id_hex, "--pin", kPin});
    return pem;
  }

  // The raw public key of a PEM private key, as openssl writes it (last bytes of the SPKI).
  static dadur_base::Bytes raw_public_key(const std::filesystem::path& pem, std::size_t size) {
    auto r = dadur_testing::run_process({"openssl", "pkey", "-in", pem.string(), "-pubout", "-outform", "DER"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto der = dadur_base::as_bytes(r.out);
    return dadur_base::Bytes(der.end() - static_cast<std::ptrdiff_t>(size), der.end());
  }

  // Whether openssl accepts an Ed25519 signature of `message` by the key in `pem`.
  bool openssl_verifies_ed25519(const std::filesystem::path& pem, dadur_base::ByteView message,
                                dadur_base::ByteView sig) {
    keyring_test::write_file(dir_ / "msg", message);
    keyring_test::write_file(dir_ / "sig", sig);
    auto r = dadur_testing::run_process({"openssl", "pkeyutl", "-verify", "-inkey", pem.string(), "-rawin", "-in",
                                         (dir_ / "msg").string(), "-sigfile", (dir_ / "sig").string()});
    return r.exit_code == 0;
  }

  Pkcs11Config config() const {
    Pkcs11Config c;
    c.module_path = softhsm_module();
    c.pin = kPin;
    return c;
  }

 private:
  static void run(const std::vector<std::string>& argv) {
    auto r = dadur_testing::run_process(argv);
    ASSERT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err << r.out;
  }

  TempDir dir_;
};

}  // namespace

TEST(Pkcs11Signer, Ed25519KeyFoundByLabel) {
  REQUIRE_SOFTHSM();
  SoftHsm hsm;
  hsm.init_token("holder");
  auto pem = hsm.import_key("holder", "ED25519", "roriri-ed", "a1");
  auto config = hsm.config();
  config.key_label = "roriri-ed";
  auto signer = open_pkcs11_signer("holder-1", config);
  ASSERT_TRUE(signer.has_value()) << signer.error().to_string();
  const HardwareSigner& s = **signer;
  EXPECT_EQ(s.algorithm(), ClassicalAlgorithm::Ed25519);
  EXPECT_EQ(s.hardware_type(), HardwareType::ExternalSecureElement);
  EXPECT_EQ(s.public_key().value(), SoftHsm::raw_public_key(pem, 32));
  for (const std::string& message : {std::string("x"), std::string("challenge"), std::string(2000, 'q')}) {
    auto sig = s.sign(dadur_base::as_bytes(message));
    ASSERT_TRUE(sig.has_value()) << sig.error().to_string();
    ASSERT_EQ(sig->size(), 64u);
    EXPECT_TRUE(hsm.openssl_verifies_ed25519(pem, dadur_base::as_bytes(message), *sig));
    EXPECT_EQ(s.sign(dadur_base::as_bytes(message)).value(), *sig);  // RFC 8032 is deterministic
  }
  EXPECT_EQ(s.storage_descriptor(),
            (StorageDescriptor{StorageHardware{HardwareType::ExternalSecureElement, std::nullopt}}));
  EXPECT_EQ(s.attestation(), (PlatformAttestation{SoftwareAttestation{
                                 "pkcs11-external-token", "external-secure-element",
                                 "PKCS#11 attestation cert (PIV slot f9) not yet read"}}));
  EXPECT_EQ(s.key_exists("holder-1"), true);
  EXPECT_EQ(s.key_exists("holder-2"), false);
  EXPECT_EQ(s.generate_key({"holder-1", false}).error(),
            KeyringError::not_supported("PKCS#11 in-band keygen — provision the key on the token (ykman)"));
  EXPECT_EQ(s.delete_key("holder-1").error(),
            KeyringError::not_supported("PKCS#11 key deletion — manage token objects with ykman"));
}

TEST(Pkcs11Signer, P256KeyFoundByIdSignsRawRS) {
  REQUIRE_SOFTHSM();
  SoftHsm hsm;
  hsm.init_token("holder");
  hsm.import_key("holder", "ED25519", "other", "01");
  auto pem = hsm.import_key("holder", "P-256", "node-ec", "0203");
  auto config = hsm.config();
  config.key_id = from_hex("0203");
  auto signer = open_pkcs11_signer("node", config).value();
  EXPECT_EQ(signer->algorithm(), ClassicalAlgorithm::EcdsaP256);
  auto point = signer->public_key().value();
  EXPECT_EQ(point, SoftHsm::raw_public_key(pem, 65));
  auto sig = signer->sign(dadur_base::as_bytes("payload")).value();
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(keyring_test::openssl_verifies_p256(point, dadur_base::as_bytes("payload"), p256::to_der(sig)));
  EXPECT_EQ(p256::verify(point, dadur_base::as_bytes("payload"), sig), true);
}

TEST(Pkcs11Signer, SearchAndSlotChoice) {
  REQUIRE_SOFTHSM();
  SoftHsm hsm;
  hsm.init_token("first");
  hsm.init_token("second");
  auto ed = hsm.import_key("first", "ED25519", "k", "01");
  auto ec = hsm.import_key("second", "P-256", "k", "01");
  std::set<dadur_base::Bytes> found;
  std::size_t slots = 0;
  for (std::size_t index = 0; index < 8; ++index) {
    auto config = hsm.config();
    config.slot_index = index;
    auto signer = open_pkcs11_signer("x", config);
    if (!signer && signer.error().text().starts_with("no token in slot index")) {
      EXPECT_EQ(signer.error(), KeyringError::hardware_error(fmt::format("no token in slot index {}", index)));
      slots = index;
      break;
    }
    if (signer) found.insert((*signer)->public_key().value());  // the free slot's token has no user
  }
  EXPECT_EQ(slots, 3u);  // two tokens and SoftHSM's free slot
  EXPECT_EQ(found, (std::set<dadur_base::Bytes>{SoftHsm::raw_public_key(ed, 32), SoftHsm::raw_public_key(ec, 65)}));

  auto config = hsm.config();
  config.key_label = "missing";
  EXPECT_EQ(open_pkcs11_signer("x", config).error(), KeyringError::key_not_found("missing"));
  config.key_label.reset();
  config.key_id = from_hex("99");
  EXPECT_EQ(open_pkcs11_signer("x", config).error(), KeyringError::key_not_found("<by id>"));

  config = hsm.config();
  config.pin = "0000";
  auto wrong_pin = open_pkcs11_signer("x", config);
  ASSERT_FALSE(wrong_pin.has_value());
  EXPECT_EQ(wrong_pin.error().to_string(), "Hardware security error: C_Login: CKR_PIN_INCORRECT (0xa0)");

  config = hsm.config();
  config.module_path = "/nonexistent/module.so";
  auto no_module = open_pkcs11_signer("x", config);
  ASSERT_FALSE(no_module.has_value());
  EXPECT_TRUE(no_module.error().text().starts_with("load PKCS#11 module: ")) << no_module.error().to_string();
}

TEST(Pkcs11Signer, UnsupportedKeyTypeIsRefused) {
  REQUIRE_SOFTHSM();
  SoftHsm hsm;
  hsm.init_token("t");
  hsm.import_key("t", "RSA", "rsa", "07");
  auto signer = open_pkcs11_signer("x", hsm.config());
  ASSERT_FALSE(signer.has_value());
  EXPECT_EQ(signer.error().kind(), KeyringError::Kind::NotSupported);
  EXPECT_TRUE(signer.error().text().starts_with("PKCS#11 key type ")) << signer.error().to_string();
}

TEST(Pkcs11Signer, ConcurrentSignaturesAndSecondSignerOnOneModule) {
  REQUIRE_SOFTHSM();
  SoftHsm hsm;
  hsm.init_token("t");
  auto pem = hsm.import_key("t", "ED25519", "k", "01");
  auto config = hsm.config();
  std::shared_ptr<HardwareSigner> first = open_pkcs11_signer("a", config).value();
  // The module is initialised already: a second signer on it opens too.
  auto second_opened = open_pkcs11_signer("b", config);
  ASSERT_TRUE(second_opened.has_value()) << second_opened.error().to_string();
  std::shared_ptr<HardwareSigner> second = std::move(*second_opened);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const auto& signer = t % 2 == 0 ? first : second;
      for (int i = 0; i < 25; ++i) {
        auto msg = fmt::format("thread {} message {}", t, i);
        auto sig = signer->sign(dadur_base::as_bytes(msg));
        if (!sig) {
          ADD_FAILURE() << sig.error().to_string();
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto sig = second->sign(dadur_base::as_bytes("after")).value();
  EXPECT_TRUE(hsm.openssl_verifies_ed25519(pem, dadur_base::as_bytes("after"), sig));
}

TEST(Pkcs11Signer, EcPointForms) {
  using pkcs11_detail::unwrap_ec_point;
  auto p256_point = dadur_base::Bytes(65, 0xab);
  auto with = [](std::initializer_list<std::uint8_t> head, std::size_t n) {
    dadur_base::Bytes v(head);
    v.insert(v.end(), n, 0xab);
    return v;
  };
  EXPECT_EQ(unwrap_ec_point(with({0x04, 0x41}, 65), ClassicalAlgorithm::EcdsaP256).value(), p256_point);
  EXPECT_EQ(unwrap_ec_point(with({0x04, 0x41}, 70), ClassicalAlgorithm::EcdsaP256).value(), p256_point);
  EXPECT_EQ(unwrap_ec_point(with({0x04, 0x81, 0x20}, 32), ClassicalAlgorithm::Ed25519).value(),
            dadur_base::Bytes(32, 0xab));
  EXPECT_EQ(unwrap_ec_point(with({0x04, 0x20}, 32), ClassicalAlgorithm::Ed25519).value(), dadur_base::Bytes(32, 0xab));
  // The bare point, as SoftHSM gives it, even when it happens to start like a DER header.
  EXPECT_EQ(unwrap_ec_point(with({0x04, 0x1e}, 30), ClassicalAlgorithm::Ed25519).value(), with({0x04, 0x1e}, 30));
  EXPECT_EQ(unwrap_ec_point(with({0x04, 0x20}, 31), ClassicalAlgorithm::Ed25519).error(),
            KeyringError::hardware_error("CKA_EC_POINT length exceeds the attribute value"));
  const std::pair<dadur_base::Bytes, std::string> refused[] = {
      {with({0x04, 0x82, 0x00}, 65), "CKA_EC_POINT has an unsupported DER length form"},
      {with({0x04, 0x80}, 65), "CKA_EC_POINT has an unsupported DER length form"},
      {with({0x04, 0x81}, 0), "CKA_EC_POINT has an unsupported DER length form"},
      {with({0x03, 0x41}, 65), "CKA_EC_POINT is not a DER OCTET STRING"},
      {with({0x04}, 0), "CKA_EC_POINT is not a DER OCTET STRING"},
      {with({0x04, 0x41}, 64), "CKA_EC_POINT length exceeds the attribute value"},
      {with({0x04, 0x61}, 97), "Ec_POINT decoded to 97 bytes, expected 65"},
  };
  for (const auto& [value, text] : refused)
    EXPECT_EQ(unwrap_ec_point(value, ClassicalAlgorithm::EcdsaP256).error(), KeyringError::hardware_error(text)) << text;
}
