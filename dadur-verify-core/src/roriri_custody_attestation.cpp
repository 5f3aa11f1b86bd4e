#include "dadur-verify-core/src/roriri_custody_attestation.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

#include "base/src/ascii.hpp"
#include "base/src/base64.hpp"
#include "base/src/debug_quote.hpp"
#include "base/src/hex.hpp"
#include "base/src/result.hpp"
#include "dadur-verify-core/src/digest.hpp"
#include "dadur-verify-core/src/jcs.hpp"

namespace dadur_verify_core::roriri_custody_attestation {

namespace json = dadur_base::json;

namespace {

constexpr std::string_view OID_ED25519 = "1.3.101.112";
constexpr std::string_view OID_FIRMWARE = "1.3.6.1.4.1.41482.3.3";
constexpr std::string_view OID_SERIAL = "1.3.6.1.4.1.41482.3.7";
constexpr std::string_view OID_POLICY = "1.3.6.1.4.1.41482.3.8";
constexpr std::string_view OID_FIPS = "1.3.6.1.4.1.41482.3.10";

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

CustodyError malformed(std::string field) { return CustodyError::make(CustodyError::Kind::MalformedField, std::move(field)); }
CustodyError cert_parse(std::string which) { return CustodyError::make(CustodyError::Kind::CertificateParse, std::move(which)); }

std::optional<X509Ptr> parse_der(ByteView der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (!cert) return std::nullopt;
  return X509Ptr(cert, &X509_free);
}

std::string oid_text(const ASN1_OBJECT* obj) {
  char buf[128];
  const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(std::min<int>(n, sizeof buf - 1)));
}

// Checks `cert`'s signature with `issuer`'s public key; the failure's description otherwise.
std::optional<std::string> signature_fault(X509* cert, X509* issuer) {
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  if (!key) {
    ERR_clear_error();
    return std::string("UnsupportedIssuerKey");
  }
  const int r = X509_verify(cert, key);
  if (r == 1) return std::nullopt;
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  // 0: a well-formed signature that does not verify; below 0: it could not be checked at all.
  if (r == 0 || code == 0) return std::string("InvalidSignature");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("SignatureVerification({})", dadur_base::debug_quote(buf));
}

// The content of a short DER OCTET STRING (tag 4, one length byte below 128, nothing after).
std::optional<ByteView> short_octet_string(ByteView value) {
  if (value.size() >= 2 && value[0] == 4 && value[1] < 128 && value.size() == static_cast<std::size_t>(value[1]) + 2)
    return value.subspan(2);
  return std::nullopt;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  auto b = dadur_base::hex::decode(text, dadur_base::hex::Case::Any);
  if (!b) return std::nullopt;
  return std::move(*b);
}

}  // namespace

std::string CustodyError::to_string() const {
  switch (kind_) {
    case Kind::NotCustodyAttestation: return "not a custody attestation: kind " + dadur_base::debug_quote(text_);
    case Kind::MalformedField: return "malformed custody attestation: field " + dadur_base::debug_quote(text_);
    case Kind::BadSignature: return "bundle hybrid signature did not verify";
    case Kind::CertificateParse: return fmt::format("could not parse {} certificate", text_);
    case Kind::ChainInvalid: return "attestation chain invalid: " + text_;
    case Kind::KeyMismatch: return "the attested key is not the holder's federation Ed25519 key";
    case Kind::FloorNotMet: return "custody floor not met: " + text_;
  }
  return {};
}

json::Value custody_envelope(std::string_view holder_key_id, std::string_view ed25519_public_key_base64,
                             std::string_view mldsa65_public_key_sha256, std::string_view yubikey_piv_attestation_9c_sha256,
                             std::span<const std::string> yubikey_attestation_chain_sha256, std::string_view custody_tier,
                             std::string_view signed_at) {
  json::Array chain;
  for (const auto& digest : yubikey_attestation_chain_sha256) chain.push_back(digest);
  return json::Object{{"holder_key_id", holder_key_id},
                      {"ed25519_public_key_base64", ed25519_public_key_base64},
                      {"mldsa65_public_key_sha256", mldsa65_public_key_sha256},
                      {"yubikey_piv_attestation_9c_sha256", yubikey_piv_attestation_9c_sha256},
                      {"yubikey_attestation_chain_sha256", std::move(chain)},
                      {"custody_tier", custody_tier},
                      {"signed_at", signed_at}};
}

std::expected<std::string, CustodyError> str_field(const json::Value& value, std::string_view name) {
  const json::Value* member = value.find(name);
  if (!member || !member->is_string()) return std::unexpected(malformed(std::string(name)));
  return std::string(*member->as_string());
}

std::expected<CustodyVerdict, CustodyError> verify_yubikey_piv_attestation(ByteView attestation_9c_der,
                                                                           std::span<const Bytes> chain_der,
                                                                           ByteView vendor_root_der,
                                                                           ByteView expected_ed25519_public_key) {
  using Kind = CustodyError::Kind;
  if (chain_der.empty())
    return std::unexpected(CustodyError::make(Kind::ChainInvalid, "empty attestation chain (need at least the f9 device cert)"));
  auto leaf = parse_der(attestation_9c_der);
  if (!leaf) return std::unexpected(cert_parse("9c"));
  std::vector<X509Ptr> chain;
  for (const auto& der : chain_der) {
    auto cert = parse_der(der);
    if (!cert) return std::unexpected(cert_parse("chain"));
    chain.push_back(std::move(*cert));
  }
  auto root = parse_der(vendor_root_der);
  if (!root) return std::unexpected(cert_parse("root"));

  if (auto fault = signature_fault(leaf->get(), chain.front().get()))
    return std::unexpected(CustodyError::make(Kind::ChainInvalid, "9c not signed by f9: " + *fault));
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    if (auto fault = signature_fault(chain[i].get(), chain[i + 1].get()))
      return std::unexpected(
          CustodyError::make(Kind::ChainInvalid, fmt::format("attestation chain link {}→{} broken: {}", i, i + 1, *fault)));
  }
  if (auto fault = signature_fault(chain.back().get(), root->get()))
    return std::unexpected(CustodyError::make(Kind::ChainInvalid, "top of chain not signed by the pinned Yubico root: " + *fault));

  // The attested key.
  ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* key_bytes = nullptr;
  int key_len = 0;
  X509_PUBKEY* spki = X509_get_X509_PUBKEY(leaf->get());
  if (!spki || X509_PUBKEY_get0_param(&algorithm, &key_bytes, &key_len, nullptr, spki) != 1 ||
      oid_text(algorithm) != OID_ED25519)
    return std::unexpected(CustodyError::make(Kind::FloorNotMet, "attested key is not Ed25519"));
  if (ByteView(key_bytes, static_cast<std::size_t>(key_len)).size() != expected_ed25519_public_key.size() ||
      !std::equal(expected_ed25519_public_key.begin(), expected_ed25519_public_key.end(), key_bytes))
    return std::unexpected(CustodyError::make(Kind::KeyMismatch));

  // The vendor extensions of the slot 9c certificate; a later one of the same kind wins.
  CustodyVerdict verdict;
  bool touch_always = false;
  for (int i = 0; i < X509_get_ext_count(leaf->get()); ++i) {
    X509_EXTENSION* ext = X509_get_ext(leaf->get(), i);
    const std::string oid = oid_text(X509_EXTENSION_get_object(ext));
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    const ByteView value(ASN1_STRING_get0_data(data), static_cast<std::size_t>(ASN1_STRING_length(data)));
    if (oid == OID_FIRMWARE) {
      ByteView v = value;
      if (auto inner = short_octet_string(v)) v = *inner;
      if (v.size() >= 3) verdict.firmware = fmt::format("{}.{}.{}", v[0], v[1], v[2]);
    } else if (oid == OID_SERIAL) {
      const unsigned char* p = value.data();
      ASN1_INTEGER* integer = d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(value.size()));
      std::uint64_t n = 0;
      if (integer && ASN1_INTEGER_get_uint64(&n, integer) == 1 && n <= std::numeric_limits<std::uint32_t>::max())
        verdict.serial = static_cast<std::uint32_t>(n);
      else
        verdict.serial.reset();
      ASN1_INTEGER_free(integer);
      ERR_clear_error();
    } else if (oid == OID_POLICY && value.size() >= 2) {
      if (short_octet_string(value)) {
        touch_always = value.size() > 3 && value[3] == 2;
      } else {
        touch_always = value[1] == 2;
      }
    }
  }

  bool fips = false;
  for (int i = 0; i < X509_get_ext_count(chain.front().get()); ++i)
    if (oid_text(X509_EXTENSION_get_object(X509_get_ext(chain.front().get(), i))) == OID_FIPS) fips = true;
  if (!fips)
    return std::unexpected(CustodyError::make(
        Kind::FloorNotMet, "YubiKey is not FIPS-certified (no 1.3.6.1.4.1.41482.3.10 on the f9 cert)"));
  if (!touch_always)
    return std::unexpected(
        CustodyError::make(Kind::FloorNotMet, "touch policy is not 'always' — every roriri signature must require a touch"));

  verdict.hardware_class = std::string(HARDWARE_CLASS);
  verdict.fips_certified = true;
  verdict.touch_always = true;
  return verdict;
}

std::expected<CustodyVerdict, CustodyError> verify_roriri_custody_attestation(const vuv_outbox::SignedVuvObject& attestation,
                                                                              const threshold::ThresholdMember& holder,
                                                                              ByteView vendor_root_der) {
  using Kind = CustodyError::Kind;
  if (attestation.kind != CUSTODY_KIND) return std::unexpected(CustodyError::make(Kind::NotCustodyAttestation, attestation.kind));
  const json::Value& body = attestation.body;
  const json::Value* envelope = body.find("signed_envelope");
  if (!envelope) return std::unexpected(malformed("signed_envelope"));
  std::string ed_signature = DADUR_TRY(str_field(body, "ed25519_signature_base64"));
  std::optional<std::string> pq_signature;
  if (const json::Value* pq = body.find("mldsa65_signature_base64"); pq && pq->is_string()) pq_signature = std::string(*pq->as_string());

  // The holder's bound hybrid signature over the envelope.
  auto bytes = jcs::canonicalize(*envelope);
  if (!bytes) return std::unexpected(malformed("signed_envelope (jcs)"));
  const threshold::ThresholdSignature signature{holder.member_id, std::move(ed_signature), std::move(pq_signature)};
  auto counted = threshold::verify_threshold_signatures_with_policy(*bytes, std::span(&holder, 1), std::span(&signature, 1), 1, false);
  if (!counted || *counted != 1) return std::unexpected(CustodyError::make(Kind::BadSignature));

  // The envelope names the pinned holder and its keys.
  if (DADUR_TRY(str_field(*envelope, "holder_key_id")) != holder.member_id)
    return std::unexpected(malformed("holder_key_id (≠ resolved member_id)"));
  if (DADUR_TRY(str_field(*envelope, "ed25519_public_key_base64")) != holder.ed25519_public_key_base64)
    return std::unexpected(malformed("ed25519_public_key_base64 (≠ resolved member key)"));
  if (holder.mldsa65_public_key_base64) {
    auto pq_key = dadur_base::base64::decode(*holder.mldsa65_public_key_base64, dadur_base::base64::Variant::Standard);
    if (!pq_key) return std::unexpected(malformed("holder mldsa65 pubkey (base64)"));
    const std::string committed = DADUR_TRY(str_field(*envelope, "mldsa65_public_key_sha256"));
    if (!dadur_base::equals_ignoring_ascii_case(sha256_hex(*pq_key), committed))
      return std::unexpected(malformed("mldsa65_public_key_sha256 (≠ resolved member key)"));
  }
  const std::string tier = DADUR_TRY(str_field(*envelope, "custody_tier"));
  if (tier != PORTABLE_2FA)
    return std::unexpected(CustodyError::make(Kind::FloorNotMet, "unrecognized custody_tier " + dadur_base::debug_quote(tier)));

  // Each piece of evidence against its signed commitment.
  auto leaf_der = hex_decode(DADUR_TRY(str_field(body, "yubikey_piv_attestation_9c_hex")));
  if (!leaf_der) return std::unexpected(cert_parse("9c"));
  const std::string leaf_commitment = DADUR_TRY(str_field(*envelope, "yubikey_piv_attestation_9c_sha256"));
  if (!dadur_base::equals_ignoring_ascii_case(sha256_hex(*leaf_der), leaf_commitment))
    return std::unexpected(malformed("yubikey_piv_attestation_9c (evidence ≠ signed sha256 commitment)"));

  const json::Value* chain_commitments = envelope->find("yubikey_attestation_chain_sha256");
  if (!chain_commitments || !chain_commitments->is_array()) return std::unexpected(malformed("yubikey_attestation_chain_sha256"));
  const json::Value* chain_hex = body.find("yubikey_attestation_chain_hex");
  if (!chain_hex || !chain_hex->is_array()) return std::unexpected(malformed("yubikey_attestation_chain_hex"));
  const auto& commitments = *chain_commitments->as_array();
  const auto& evidence = *chain_hex->as_array();
  if (commitments.size() != evidence.size()) return std::unexpected(malformed("chain evidence length ≠ signed commitment length"));
  std::vector<Bytes> chain_der;
  for (std::size_t i = 0; i < evidence.size(); ++i) {
    if (!evidence[i].is_string()) return std::unexpected(malformed("yubikey_attestation_chain_hex[]"));
    auto der = hex_decode(*evidence[i].as_string());
    if (!der) return std::unexpected(cert_parse("chain"));
    if (!commitments[i].is_string()) return std::unexpected(malformed("yubikey_attestation_chain_sha256[]"));
    if (!dadur_base::equals_ignoring_ascii_case(sha256_hex(*der), *commitments[i].as_string()))
      return std::unexpected(malformed("yubikey_attestation_chain (evidence ≠ signed sha256 commitment)"));
    chain_der.push_back(std::move(*der));
  }

  auto ed_key = dadur_base::base64::decode(holder.ed25519_public_key_base64, dadur_base::base64::Variant::Standard);
  if (!ed_key) return std::unexpected(malformed("holder ed25519 pubkey"));
  CustodyVerdict verdict = DADUR_TRY(verify_yubikey_piv_attestation(*leaf_der, chain_der, vendor_root_der, *ed_key));
  verdict.custody_tier = std::string(PORTABLE_2FA);
  return verdict;
}

std::expected<dadur_keyring::PlatformAttestation, CustodyError> custody_attestation_to_platform_attestation(
    const vuv_outbox::SignedVuvObject& attestation, const CustodyVerdict& verdict) {
  const json::Value& body = attestation.body;
  const json::Value* leaf_hex = body.find("yubikey_piv_attestation_9c_hex");
  if (!leaf_hex || !leaf_hex->is_string()) return std::unexpected(malformed("yubikey_piv_attestation_9c_hex"));
  auto leaf_der = hex_decode(*leaf_hex->as_string());
  if (!leaf_der) return std::unexpected(cert_parse("9c"));
  const json::Value* chain_hex = body.find("yubikey_attestation_chain_hex");
  if (!chain_hex || !chain_hex->is_array()) return std::unexpected(malformed("yubikey_attestation_chain_hex"));
  std::vector<Bytes> chain_der;
  for (const auto& item : *chain_hex->as_array()) {
    if (!item.is_string()) return std::unexpected(malformed("yubikey_attestation_chain_hex[]"));
    auto der = hex_decode(*item.as_string());
    if (!der) return std::unexpected(cert_parse("chain"));
    chain_der.push_back(std::move(*der));
  }
  dadur_keyring::ExternalSecureElementAttestation out;
  out.hardware_class = verdict.hardware_class;
  out.attestation_cert_der = std::move(*leaf_der);
  out.attestation_chain_der = std::move(chain_der);
  if (!verdict.firmware.empty()) out.firmware = verdict.firmware;
  out.serial = verdict.serial;
  out.fips_certified = verdict.fips_certified;
  out.touch_always = verdict.touch_always;
  return dadur_keyring::PlatformAttestation(std::move(out));
}

std::expected<Bytes, VerifyError> load_vendor_root(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(VerifyError::integrity(
        fmt::format("reading pinned vendor root {}: {}", path.string(), std::strerror(errno))));
  }
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto not_certificate = [&] {
    return VerifyError::integrity(fmt::format("pinned vendor root {} is not an X.509 certificate", path.string()));
  };
  if (content.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())), &BIO_free);
    X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    ERR_clear_error();
    if (!cert) return std::unexpected(not_certificate());
    X509Ptr owned(cert, &X509_free);
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    if (len <= 0) return std::unexpected(not_certificate());
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
  }
  const Bytes der(content.begin(), content.end());
  if (!parse_der(der)) return std::unexpected(not_certificate());
  return der;
}

}  // namespace dadur_verify_core::roriri_custody_attestation
