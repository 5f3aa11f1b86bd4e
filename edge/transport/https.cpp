#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/src/log.hpp"
#include "base/src/secret_file.hpp"
#include "edge/transport/http.hpp"
#include "edge/transport/http_common.hpp"
#include "http/src/pem.hpp"

namespace dadur_edge::transport::http {

namespace {

std::string openssl_error_text() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown error") : out;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    return std::unexpected(dadur_base::secret_file::os_error_text(ec));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read failed"));
  return ss.str();
}

void install_default_provider_once() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(0, nullptr); });
}

}  // namespace

// ---- settings ----

std::string HttpsInitError::to_string() const {
  switch (kind_) {
    case Kind::ConflictingTls: return "conflicting TLS config: dev_self_signed and cert paths cannot both be set";
    case Kind::CertKeyPairIncomplete: return "https_tls_cert_path and https_tls_key_path must both be set (got only one)";
    case Kind::ListenAddr: return fmt::format("https_listen_addr parse: {}", detail_);
  }
  return {};
}

std::expected<std::optional<HttpsInitParams>, HttpsInitError> HttpsInitParams::parse(
    const std::optional<std::string>& listen_addr, const std::optional<std::string>& tls_cert_path,
    const std::optional<std::string>& tls_key_path, bool mtls_required, const std::optional<std::string>& bearer_secret,
    bool dev_self_signed) {
  if (!listen_addr) return std::optional<HttpsInitParams>{};
  auto addr = dadur_http::parse_socket_address(*listen_addr);
  if (!addr) return std::unexpected(HttpsInitError(HttpsInitError::Kind::ListenAddr, addr.error()));
  HttpsInitParams p;
  p.listen_addr = *addr;
  if (dev_self_signed) {
    if (tls_cert_path || tls_key_path) return std::unexpected(HttpsInitError(HttpsInitError::Kind::ConflictingTls));
  } else {
    if (tls_cert_path.has_value() != tls_key_path.has_value()) {
      return std::unexpected(HttpsInitError(HttpsInitError::Kind::CertKeyPairIncomplete));
    }
    p.tls_cert_path = tls_cert_path;
    p.tls_key_path = tls_key_path;
  }
  p.bearer_secret = bearer_secret;
  p.mtls_required = mtls_required;
  p.dev_self_signed = dev_self_signed;
  return std::optional<HttpsInitParams>(std::move(p));
}

// ---- certificates and keys ----

std::expected<std::vector<Der>, TransportError> load_certs(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(TransportError::config(fmt::format("read cert chain {}: {}", path.string(), text.error())));
  auto certs = dadur_http::pem::certificates(*text);
  if (!certs) return std::unexpected(TransportError::config(fmt::format("parse cert chain PEM: {}", certs.error())));
  if (certs->empty()) return std::unexpected(TransportError::config(fmt::format("no certificates parsed from {}", path.string())));
  return std::move(*certs);
}

std::expected<ServerTlsConfig, TransportError> build_server_tls_config(const HttpServerConfig& config) {
  ServerTlsConfig out;
  auto chain = load_certs(config.tls_cert_path);
  if (!chain) return std::unexpected(chain.error());
  out.cert_chain = std::move(*chain);
  auto key_text = read_file(config.tls_key_path);
  if (!key_text) {
    return std::unexpected(TransportError::config(fmt::format("read tls key {}: {}", config.tls_key_path.string(), key_text.error())));
  }
  auto key = dadur_http::pem::first_private_key(*key_text);
  dadur_base::wipe(key_text->data(), key_text->size());
  if (!key) return std::unexpected(TransportError::config(fmt::format("parse private key PEM: {}", key.error())));
  if (!key->has_value()) {
    return std::unexpected(TransportError::config(fmt::format("no private key found in {}", config.tls_key_path.string())));
  }
  out.private_key = std::move(**key);
  if (config.mtls_required) {
    std::shared_ptr<KeyDirectory> directory = config.directory;
    if (!directory && config.bearer) directory = config.bearer->directory;
    if (!directory) {
      return std::unexpected(TransportError::config(
          "mtls_required=true requires HttpServerConfig::directory to be set (the federation directory used to "
          "resolve client cert CN → pubkey)"));
    }
    std::optional<std::vector<Der>> ca_pool;
    if (config.ca_pool) {
      auto certs = load_certs(*config.ca_pool);
      if (!certs) return std::unexpected(certs.error());
      ca_pool = std::move(*certs);
    }
    out.client_verifier = std::make_shared<FederationCnVerifier>(std::move(ca_pool), std::move(directory));
  }
  return out;
}

// ---- development certificate ----

std::expected<std::pair<std::filesystem::path, std::filesystem::path>, TransportError> mint_dev_self_signed_pair(
    const std::filesystem::path& dir, std::string_view key_id, std::string_view san, std::span<const std::uint8_t, 32> seed) {
  // The seed as an RFC 8410 PKCS#8 Ed25519 private key.
  static constexpr std::uint8_t PREFIX[16] = {0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                              0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  dadur_base::SecretBytes pkcs8(48);
  std::copy(std::begin(PREFIX), std::end(PREFIX), pkcs8.data());
  std::copy(seed.begin(), seed.end(), pkcs8.data() + 16);
  ERR_clear_error();
  const unsigned char* p = pkcs8.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_AutoPrivateKey(nullptr, &p, 48), &EVP_PKEY_free);
  if (!key) return std::unexpected(TransportError::config(fmt::format("dev cert key pair: {}", openssl_error_text())));

  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  auto params_failed = [] { return TransportError::config(fmt::format("dev cert params: {}", openssl_error_text())); };
  if (!cert || X509_set_version(cert.get(), 2) != 1) return std::unexpected(params_failed());
  {
    std::uint8_t serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), &BN_free);
    if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) return std::unexpected(params_failed());
  }
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1) {
    return std::unexpected(params_failed());
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn(key_id);
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.data()), static_cast<int>(cn.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return std::unexpected(params_failed());
  }
  {
    const std::string s(san);
    unsigned char ip[16];
    std::string value;
    if (inet_pton(AF_INET, s.c_str(), ip) == 1 || inet_pton(AF_INET6, s.c_str(), ip) == 1) {
      value = "IP:" + s;
    } else {
      value = "DNS:" + s;
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, value.c_str());
    if (ext == nullptr) return std::unexpected(params_failed());
    int ok = X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    if (ok != 1) return std::unexpected(params_failed());
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return std::unexpected(params_failed());
  if (X509_sign(cert.get(), key.get(), nullptr) <= 0) {
    return std::unexpected(TransportError::config(fmt::format("dev cert self-sign: {}", openssl_error_text())));
  }

  std::string cert_pem;
  dadur_base::SecretBytes key_pem;
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    cert_pem.assign(data, static_cast<std::size_t>(n));
  }
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_secmem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    key_pem = dadur_base::SecretBytes(dadur_base::ByteView(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(n)));
  }
  const auto cert_path = dir / fmt::format("dev-self-signed-{}-cert.pem", key_id);
  const auto key_path = dir / fmt::format("dev-self-signed-{}-key.pem", key_id);
  {
    std::ofstream out(cert_path, std::ios::binary | std::ios::trunc);
    out << cert_pem;
    out.close();
    if (!out) {
      std::error_code ec(errno, std::generic_category());
      return std::unexpected(TransportError::config(
          fmt::format("write dev cert {}: {}", cert_path.string(), dadur_base::secret_file::os_error_text(ec))));
    }
  }
  if (auto written = dadur_base::secret_file::replace(key_path, key_pem.span()); !written) {
    return std::unexpected(
        TransportError::config(fmt::format("write dev key {}: {}", key_path.string(), written.error().to_string())));
  }
  return std::make_pair(cert_path, key_path);
}

// ---- the transport ----

std::expected<std::shared_ptr<HttpsTransport>, TransportError> HttpsTransport::create(
    std::optional<HttpServerConfig> server, HttpClientConfig client_config, std::map<std::string, std::string> peers) {
  dadur_http::ClientOptions options;
  const auto timeout = client_config.timeout.count() == 0 ? std::chrono::nanoseconds(DEFAULT_HTTPS_TIMEOUT) : client_config.timeout;
  options.timeout = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  if (client_config.ca_pool) {
    auto text = read_file(*client_config.ca_pool);
    if (!text) {
      return std::unexpected(TransportError::config(fmt::format("read ca_pool {}: {}", client_config.ca_pool->string(), text.error())));
    }
    auto certs = dadur_http::pem::certificates(*text);
    if (!certs) return std::unexpected(TransportError::config(fmt::format("parse ca_pool PEM: {}", certs.error())));
    options.extra_roots_der = std::move(*certs);
  }
  if (client_config.client_cert.has_value() != client_config.client_key.has_value()) {
    return std::unexpected(TransportError::config("client_cert and client_key must be set together (got only one)"));
  }
  if (client_config.client_cert) {
    auto cert = read_file(*client_config.client_cert);
    if (!cert) {
      return std::unexpected(TransportError::config(fmt::format("read client_cert {}: {}", client_config.client_cert->string(), cert.error())));
    }
    auto key = read_file(*client_config.client_key);
    if (!key) {
      return std::unexpected(TransportError::config(fmt::format("read client_key {}: {}", client_config.client_key->string(), key.error())));
    }
    std::string joined = *cert + "\n" + *key;
    dadur_base::wipe(key->data(), key->size());
    auto chain = dadur_http::pem::certificates(joined);
    auto private_key = dadur_http::pem::first_private_key(joined);
    dadur_base::wipe(joined.data(), joined.size());
    if (!chain) return std::unexpected(TransportError::config(fmt::format("parse client identity PEM: {}", chain.error())));
    if (!private_key) return std::unexpected(TransportError::config(fmt::format("parse client identity PEM: {}", private_key.error())));
    if (chain->empty()) return std::unexpected(TransportError::config("parse client identity PEM: no certificate found"));
    if (!private_key->has_value()) return std::unexpected(TransportError::config("parse client identity PEM: no private key found"));
    options.identity = dadur_http::ClientIdentity{std::move(*chain), std::move(**private_key)};
  }
  auto client = dadur_http::Client::create(std::move(options));
  if (!client) {
    const bool identity_problem = client.error().starts_with("client");
    return std::unexpected(TransportError::config(
        identity_problem ? fmt::format("parse client identity PEM: {}", client.error())
                         : fmt::format("build HTTP client: {}", client.error())));
  }
  return std::shared_ptr<HttpsTransport>(
      new HttpsTransport(std::move(server), std::move(client_config), std::move(peers), std::move(*client)));
}

std::chrono::nanoseconds HttpsTransport::effective_timeout() const {
  return client_config_.timeout.count() == 0 ? std::chrono::nanoseconds(DEFAULT_HTTPS_TIMEOUT) : client_config_.timeout;
}

boost::asio::awaitable<std::expected<TransportSendOutcome, TransportError>> HttpsTransport::send(
    std::string destination_key_id, std::vector<std::uint8_t> envelope_bytes) {
  co_return co_await detail::post_envelope(client_, detail::Flavor::Https, peers_, destination_key_id,
                                           std::move(envelope_bytes), effective_timeout());
}

boost::asio::awaitable<std::expected<void, TransportError>> HttpsTransport::listen(InboundSender sender) {
  if (!server_) {
    dadur_base::log::info(LOG_TARGET, "HTTPS transport in client-only mode; listener parking");
    boost::asio::steady_timer park(co_await boost::asio::this_coro::executor);
    park.expires_at(boost::asio::steady_timer::time_point::max());
    auto [ec] = co_await park.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;  // only cancellation ends the wait
    co_return std::expected<void, TransportError>{};
  }
  const HttpServerConfig config = *server_;
  install_default_provider_once();
  if (config.dev_self_signed) {
    dadur_base::log::warn(LOG_TARGET,
                          "DEV_ONLY: HTTPS transport configured with self-signed certificate — MUST NOT be used in "
                          "production (see the edge's design notes on HTTPS transport set-up)",
                          {{"cert", config.tls_cert_path.string()}});
  }
  auto tls = build_server_tls_config(config);
  if (!tls) co_return std::unexpected(tls.error());
  HttpListenerState state;
  state.inbound_tx = std::move(sender);
  if (!config.mtls_required) state.bearer = config.bearer;
  dadur_http::TlsServerSettings settings;
  settings.cert_chain_der = std::move(tls->cert_chain);
  settings.private_key_der = std::move(tls->private_key);
  if (tls->client_verifier) {
    settings.require_client_cert = true;
    auto verifier = tls->client_verifier;
    settings.client_cert_check = [verifier](std::vector<std::uint8_t> der) { return verifier->verify_client_cert(std::move(der)); };
  }
  dadur_base::log::info(LOG_TARGET, "HTTPS transport listening",
                        {{"addr", config.listen_addr.to_string()}, {"mtls", config.mtls_required}});
  auto served = co_await detail::serve_inbound(std::move(state), config.listen_addr, std::move(settings));
  dadur_base::wipe(settings.private_key_der.data(), settings.private_key_der.size());
  co_return served;
}

}  // namespace dadur_edge::transport::http
