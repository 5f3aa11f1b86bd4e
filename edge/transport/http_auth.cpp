#include "edge/transport/http_auth.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <chrono>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/bytes.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-verify-core/src/federation_jwt_claims.hpp"
#include "http/src/pem.hpp"

namespace dadur_edge::transport::http {

namespace {

constexpr std::int64_t EXP_LEEWAY_SECONDS = 60;

std::string openssl_error_text() { return dadur_http::pem::openssl_error_text("malformed certificate"); }

struct TokenParts {
  std::string_view header;
  std::string_view payload;
  std::string_view signature;
};

std::optional<TokenParts> split_token(std::string_view token) {
  auto a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  auto b = token.find('.', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  if (token.find('.', b + 1) != std::string_view::npos) return std::nullopt;
  return TokenParts{token.substr(0, a), token.substr(a + 1, b - a - 1), token.substr(b + 1)};
}

struct JwtHeader {
  std::string alg;
  std::optional<std::string> kid;
};

std::expected<JwtHeader, std::string> decode_header(std::string_view token) {
  auto parts = split_token(token);
  if (!parts) return std::unexpected(std::string("InvalidToken"));
  auto raw = dadur_base::base64::decode(parts->header, dadur_base::base64::Variant::UrlSafeNoPad);
  if (!raw) return std::unexpected(fmt::format("Base64({})", raw.error().to_string()));
  boost::system::error_code ec;
  auto v = boost::json::parse(dadur_base::as_chars(*raw), ec);
  if (ec) return std::unexpected(fmt::format("Json({})", ec.message()));
  if (!v.is_object()) return std::unexpected(std::string("Json(invalid type: expected a JSON object)"));
  const auto& o = v.as_object();
  JwtHeader h;
  auto alg = o.if_contains("alg");
  if (alg == nullptr) return std::unexpected(std::string("Json(missing field `alg`)"));
  if (!alg->is_string()) return std::unexpected(std::string("Json(invalid type for `alg`: expected a string)"));
  h.alg = std::string(alg->as_string());
  static const char* known[] = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256", "RS384",
                                "RS512", "PS256", "PS384", "PS512", "EdDSA"};
  bool ok = false;
  for (const char* k : known) ok = ok || h.alg == k;
  if (!ok) return std::unexpected(fmt::format("Json(unknown variant `{}`)", h.alg));
  if (auto kid = o.if_contains("kid"); kid != nullptr && !kid->is_null()) {
    if (!kid->is_string()) return std::unexpected(std::string("Json(invalid type for `kid`: expected a string)"));
    h.kid = std::string(kid->as_string());
  }
  return h;
}

// Signature, then the claims: the only algorithm is EdDSA, `exp` required and not older than
// now - 60 s, the audience rule, the claims record. Returns the claims' `iss`.
std::expected<std::string, std::string> decode_and_verify(std::string_view token, const JwtHeader& header,
                                                          const Ed25519Key& key,
                                                          const std::optional<std::string>& audience,
                                                          std::int64_t now) {
  if (header.alg != "EdDSA") return std::unexpected(std::string("InvalidAlgorithm"));
  auto parts = split_token(token);
  if (!parts) return std::unexpected(std::string("InvalidToken"));
  auto sig = dadur_base::base64::decode(parts->signature, dadur_base::base64::Variant::UrlSafeNoPad);
  if (!sig) return std::unexpected(fmt::format("Base64({})", sig.error().to_string()));
  const std::string_view signed_part = token.substr(0, parts->header.size() + 1 + parts->payload.size());
  dadur_crypto::Ed25519Verifier verifier;
  auto verified = verifier.verify(dadur_base::ByteView(key.data(), key.size()), dadur_base::as_bytes(signed_part), *sig);
  if (!verified || !*verified) return std::unexpected(std::string("InvalidSignature"));
  auto raw = dadur_base::base64::decode(parts->payload, dadur_base::base64::Variant::UrlSafeNoPad);
  if (!raw) return std::unexpected(fmt::format("Base64({})", raw.error().to_string()));
  const auto payload = dadur_base::as_chars(*raw);
  auto claims = dadur_verify_core::federation_jwt_claims::federation_jwt_claims_from_text(payload);
  if (!claims) return std::unexpected(fmt::format("Json({})", claims.error().to_string()));
  // Both times are unsigned seconds since the epoch.
  if (claims->exp < 0) return std::unexpected(fmt::format("Json(invalid value: integer `{}`, expected u64)", claims->exp));
  if (claims->iat < 0) return std::unexpected(fmt::format("Json(invalid value: integer `{}`, expected u64)", claims->iat));
  if (claims->exp < now - EXP_LEEWAY_SECONDS) return std::unexpected(std::string("ExpiredSignature"));
  if (audience && claims->aud && *claims->aud != *audience) return std::unexpected(std::string("InvalidAudience"));
  return claims->iss;
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> verify_bearer_token(
    const BearerTokenAuth& auth, const dadur_http::Headers& headers, std::optional<std::int64_t> now_unix) {
  auto value = headers.get("authorization");
  if (!value) co_return std::unexpected(std::string("missing Authorization header"));
  for (unsigned char c : *value) {
    if (!(c == 0x09 || (c >= 0x20 && c <= 0x7E))) co_return std::unexpected(std::string("Authorization header not ASCII"));
  }
  if (value->size() < 7 || !value->starts_with("Bearer ")) {
    co_return std::unexpected(std::string("Authorization header missing Bearer scheme"));
  }
  const std::string token(value->substr(7));
  auto header = decode_header(token);
  if (!header) co_return std::unexpected(fmt::format("jwt header decode: {}", header.error()));
  if (!header->kid) co_return std::unexpected(std::string("jwt header missing kid"));
  const std::string kid = *header->kid;
  auto looked_up = co_await auth.directory->lookup_public_key(kid);
  if (!looked_up) co_return std::unexpected(fmt::format("directory lookup_public_key: {}", looked_up.error().to_string()));
  if (!looked_up->has_value()) co_return std::unexpected(fmt::format("federation_keys row missing for kid={}", kid));
  const std::int64_t now = now_unix.value_or(std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
  auto iss = decode_and_verify(token, *header, **looked_up, auth.audience, now);
  if (!iss) co_return std::unexpected(fmt::format("jwt decode: {}", iss.error()));
  if (*iss != kid) co_return std::unexpected(fmt::format("jwt iss={} does not match kid={}", *iss, kid));
  co_return kid;
}

std::expected<CertIdentity, std::string> parse_client_cert(const std::vector<std::uint8_t>& der) {
  ERR_clear_error();
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return std::unexpected(fmt::format("x509 parse: {}", openssl_error_text()));
  std::unique_ptr<X509, decltype(&X509_free)> guard(cert, &X509_free);

  auto text_of = [](X509_NAME_ENTRY* e) -> std::optional<std::string> {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    if (n < 0) {
      ERR_clear_error();
      return std::nullopt;
    }
    std::string s(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return s;
  };
  const X509_NAME* subject = X509_get_subject_name(cert);
  std::optional<std::string> cn;
  std::optional<std::string> email;
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    if (nid == NID_commonName && !cn) {
      cn = text_of(e);
    } else if (nid == NID_pkcs9_emailAddress && !email) {
      email = text_of(e);
    }
  }
  std::string identity;
  if (cn) {
    identity = *cn;
  } else if (email) {
    identity = *email;
  } else {
    return std::unexpected(std::string("no CN RDN in subject"));
  }

  X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert);
  ASN1_OBJECT* alg = nullptr;
  const unsigned char* key_bytes = nullptr;
  int key_len = 0;
  if (spki == nullptr || X509_PUBKEY_get0_param(&alg, &key_bytes, &key_len, nullptr, spki) != 1) {
    return std::unexpected(fmt::format("x509 parse: {}", openssl_error_text()));
  }
  char oid[128] = {};
  OBJ_obj2txt(oid, sizeof oid, alg, 1);
  if (std::string_view(oid) != "1.3.101.112") {
    return std::unexpected(fmt::format("client cert SPKI algorithm {} is not Ed25519 (1.3.101.112)", oid));
  }
  if (key_len != 32) return std::unexpected(fmt::format("client cert Ed25519 SPKI key length {} != 32", key_len));
  CertIdentity out;
  out.key_id = std::move(identity);
  std::copy(key_bytes, key_bytes + 32, out.key.begin());
  return out;
}

boost::asio::awaitable<std::expected<void, std::string>> FederationCnVerifier::verify_client_cert(
    std::vector<std::uint8_t> der) const {
  auto id = parse_client_cert(der);
  if (!id) co_return std::unexpected(fmt::format("federation cn parse: {}", id.error()));
  auto looked_up = co_await directory_->lookup_public_key(id->key_id);
  if (!looked_up) co_return std::unexpected(fmt::format("directory error: {}", looked_up.error().to_string()));
  if (!looked_up->has_value()) {
    co_return std::unexpected(fmt::format("client cert CN={} not in federation_keys directory", id->key_id));
  }
  if (**looked_up != id->key) {
    co_return std::unexpected(
        fmt::format("client cert CN={} SPKI does not match federation_keys.pubkey_ed25519_base64", id->key_id));
  }
  co_return std::expected<void, std::string>{};
}

std::string FederationCnVerifier::debug_string() const {
  return fmt::format("FederationCnVerifier {{ ca_pool_certs: {}, .. }}", ca_pool_certs_ ? ca_pool_certs_->size() : 0);
}

}  // namespace dadur_edge::transport::http
