// HTTPS: settings, certificates, the development pair, client certificates and bearer tokens,
// with openssl, curl, python3-jwt and pyca/cryptography on the other side.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include <boost/asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

#include "base/src/hex.hpp"
#include "base/src/log.hpp"
#include "edge/inbound_channel.hpp"
#include "edge/transport/http.hpp"
#include "edge/transport/tests/support.hpp"
#include "testing/src/testing.hpp"

namespace dadur_edge::transport::http {
namespace {

using testing::free_port;
using testing::MemoryDirectory;
using testing::Runtime;
using testing::wait_listening;

void run_ok(const std::vector<std::string>& argv) {
  auto r = dadur_testing::run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << argv[0] << " " << argv[1] << ": " << r.err;
}

// Certificates made by openssl for one test.
struct Pki {
  dadur_testing::TempDir dir;
  std::string server_cert = (dir / "server-cert.pem").string();
  std::string server_key = (dir / "server-key.pem").string();

  Pki() {
    run_ok({"openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-days", "2", "-subj", "/CN=localhost",
            "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", server_key, "-out", server_cert});
  }
  // A client certificate for `subject` (e.g. "/CN=node-a") with a new Ed25519 key, or with the
  // key of an earlier one; returns (cert, key).
  std::pair<std::string, std::string> client(const std::string& name, const std::string& subject,
                                             const std::string& reuse_key = {}, const std::string& algorithm = "ed25519") {
    const std::string cert = (dir / (name + "-cert.pem")).string();
    std::string key = (dir / (name + "-key.pem")).string();
    if (!reuse_key.empty()) {
      run_ok({"openssl", "req", "-x509", "-key", reuse_key, "-days", "1", "-subj", subject, "-out", cert});
      key = reuse_key;
    } else if (algorithm == "p256") {
      run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
              "-subj", subject, "-keyout", key, "-out", cert});
    } else {
      run_ok({"openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-days", "1", "-subj", subject, "-keyout",
              key, "-out", cert});
    }
    return {cert, key};
  }
  static Ed25519Key key_of(const std::string& cert_path) {
    auto certs = load_certs(cert_path);
    auto id = parse_client_cert(certs->front());
    EXPECT_TRUE(id) << id.error();
    return id ? id->key : Ed25519Key{};
  }
};

struct HttpsListener {
  Runtime& rt;
  InboundChannel channel{1024, 64 * 1024 * 1024};
  std::uint16_t port = free_port();
  std::shared_ptr<HttpsTransport> transport;
  boost::asio::cancellation_signal cancel;
  std::future<std::expected<void, TransportError>> ended;

  HttpsListener(Runtime& r, HttpServerConfig server) : rt(r) {
    server.listen_addr = dadur_http::SocketAddress{"127.0.0.1", port};
    transport = *HttpsTransport::create(server, HttpClientConfig{}, {});
    ended = rt.spawn(transport->listen(channel.sender()), cancel);
    wait_listening(port);
  }
  ~HttpsListener() {
    if (ended.valid() && ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      rt.cancel(cancel);
      ended.wait_for(std::chrono::seconds(10));
    }
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/edge/inbound"; }
};

struct CurlOut {
  int status = 0;
  std::string body;
};

CurlOut curl_post(const std::string& url, const std::string& cacert, std::vector<std::string> extra) {
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "20", "--cacert", cacert, "-w", "\n%{http_code}",
                                   "--data-binary", "{\"e\":1}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  auto r = dadur_testing::run_process(argv);
  CurlOut out;
  auto nl = r.out.rfind('\n');
  if (nl != std::string::npos) {
    out.body = r.out.substr(0, nl);
    out.status = std::atoi(r.out.substr(nl + 1).c_str());
  }
  return out;
}

TEST(HttpsInitParams, ParseTable) {
  using P = std::optional<std::string>;
  struct Case {
    P listen, cert, key;
    bool dev;
    std::string expect;  // "off", "ok", or the error text
  };
  const std::vector<Case> cases = {
      {{}, "c", {}, true, "off"},
      {"localhost:8443", {}, {}, false, "https_listen_addr parse: invalid socket address syntax"},
      {"0.0.0.0:8443", {}, {}, false, "ok"},
      {"[::1]:8443", "c", "k", false, "ok"},
      {"0.0.0.0:8443", {}, "k", true, "conflicting TLS config: dev_self_signed and cert paths cannot both be set"},
      {"0.0.0.0:8443", "c", {}, false, "https_tls_cert_path and https_tls_key_path must both be set (got only one)"},
      {"0.0.0.0:8443", {}, {}, true, "ok"},
  };
  for (const auto& c : cases) {
    auto r = HttpsInitParams::parse(c.listen, c.cert, c.key, true, std::string("s"), c.dev);
    if (c.expect == "off") {
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->has_value());
    } else if (c.expect == "ok") {
      ASSERT_TRUE(r) << r.error().to_string();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->tls_cert_path, c.cert);
      EXPECT_TRUE((*r)->mtls_required);
      EXPECT_EQ((*r)->bearer_secret, std::optional<std::string>("s"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.expect);
    }
  }
  auto v6 = HttpsInitParams::parse(std::string("[::1]:8443"), {}, {}, false, {}, false);
  EXPECT_EQ((*v6)->listen_addr.to_string(), "[::1]:8443");
}

TEST(HttpsSetup, FileAndSettingRefusals) {
  Pki pki;
  const auto missing = (pki.dir / "missing.pem").string();
  {
    std::ofstream(pki.dir / "empty.pem") << "nothing here\n";
  }
  const auto empty = (pki.dir / "empty.pem").string();
  EXPECT_TRUE(load_certs(missing).error().message().starts_with("read cert chain " + missing + ": "));
  EXPECT_EQ(load_certs(empty).error().message(), "no certificates parsed from " + empty);
  EXPECT_EQ(load_certs(pki.server_cert)->size(), 1u);

  HttpServerConfig s;
  s.tls_cert_path = pki.server_cert;
  s.tls_key_path = pki.server_cert;  // only certificates in it
  EXPECT_EQ(build_server_tls_config(s).error().message(), "no private key found in " + pki.server_cert);
  s.tls_key_path = pki.server_key;
  s.mtls_required = true;
  EXPECT_EQ(build_server_tls_config(s).error().message(),
            "mtls_required=true requires HttpServerConfig::directory to be set (the federation directory used to "
            "resolve client cert CN → pubkey)");
  s.bearer = BearerTokenAuth{std::nullopt, std::make_shared<MemoryDirectory>()};
  auto with_bearer_dir = build_server_tls_config(s);
  ASSERT_TRUE(with_bearer_dir);
  EXPECT_EQ(with_bearer_dir->client_verifier->debug_string(), "FederationCnVerifier { ca_pool_certs: 0, .. }");

  HttpClientConfig only_key;
  only_key.client_key = pki.server_key;
  EXPECT_EQ(HttpsTransport::create(std::nullopt, only_key, {}).error().message(),
            "client_cert and client_key must be set together (got only one)");
  HttpClientConfig bad_pool;
  bad_pool.ca_pool = missing;
  EXPECT_TRUE(HttpsTransport::create(std::nullopt, bad_pool, {}).error().message().starts_with("read ca_pool " + missing));
}

TEST(HttpsSetup, DevelopmentPairMatchesOpensslAndPyca) {
  DADUR_REQUIRE_PYCA();
  dadur_testing::TempDir dir;
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  auto first = mint_dev_self_signed_pair(dir.path(), "node-dev", "localhost", seed);
  ASSERT_TRUE(first) << first.error().to_string();
  auto again = mint_dev_self_signed_pair(dir.path(), "node-dev", "localhost", seed);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->first, dir / "dev-self-signed-node-dev-cert.pem");
  EXPECT_EQ(first->second, dir / "dev-self-signed-node-dev-key.pem");
  struct stat st{};
  ASSERT_EQ(stat(first->second.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = dadur_testing::run_process({"openssl", "x509", "-in", first->first.string(), "-noout", "-subject", "-ext",
                                          "subjectAltName"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("subject=CN = node-dev"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("DNS:localhost"), std::string::npos) << text.out;
  auto py = dadur_testing::run_process(
      {dadur_testing::pyca_python(), "-c",
       "import sys\n"
       "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
       "from cryptography.hazmat.primitives import serialization\n"
       "from cryptography import x509\n"
       "k = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[1]))\n"
       "raw = serialization.Encoding.Raw, serialization.PublicFormat.Raw\n"
       "c = x509.load_pem_x509_certificate(open(sys.argv[2],'rb').read())\n"
       "c.public_key().verify(c.signature, c.tbs_certificate_bytes)\n"
       "print(c.public_key().public_bytes(*raw) == k.public_key().public_bytes(*raw))\n",
       dadur_base::hex::encode(seed), first->first.string()});
  EXPECT_EQ(py.out, "True\n") << py.err;
}

TEST(HttpsMtls, ClientCertificatesAgainstTheDirectory) {
  Runtime rt;
  Pki pki;
  auto [a_cert, a_key] = pki.client("a", "/CN=node-a");
  auto [b_cert, b_key] = pki.client("b", "/CN=node-b", a_key);  // node-a's key under another name
  auto [u_cert, u_key] = pki.client("u", "/CN=node-unknown");
  auto [p_cert, p_key] = pki.client("p", "/CN=node-p", "", "p256");
  auto [e_cert, e_key] = pki.client("e", "/emailAddress=node-a", a_key);
  auto directory = std::make_shared<MemoryDirectory>();
  directory->put("node-a", Pki::key_of(a_cert));
  directory->put("node-b", Pki::key_of(u_cert));  // registered, but another key
  HttpServerConfig server;
  server.tls_cert_path = pki.server_cert;
  server.tls_key_path = pki.server_key;
  server.mtls_required = true;
  server.directory = directory;
  // A bearer setting beside mTLS is not used: no token is asked for.
  server.bearer = BearerTokenAuth{std::nullopt, directory};
  HttpsListener l(rt, server);

  struct Case {
    std::string name, cert, key;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"registered", a_cert, a_key, true},
      {"other CN", b_cert, b_key, false},
      {"unregistered", u_cert, u_key, false},
      {"P-256", p_cert, p_key, false},
      {"emailAddress only", e_cert, e_key, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = curl_post(l.url(), pki.server_cert, {"--cert", c.cert, "--key", c.key});
    EXPECT_EQ(r.status, c.accepted ? 202 : 0);
    auto f = l.channel.try_receive();
    EXPECT_EQ(f.has_value(), c.accepted);
    if (f) {
      EXPECT_FALSE(f->frame.peer.has_value());
    }
  }
  EXPECT_EQ(curl_post(l.url(), pki.server_cert, {}).status, 0);  // no certificate at all

  // openssl s_client as another client program.
  auto s = dadur_testing::run_process(
      {"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(l.port), "-CAfile", pki.server_cert,
       "-cert", a_cert, "-key", a_key},
      "POST /edge/inbound HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_NE(s.out.find("HTTP/1.1 202"), std::string::npos) << s.out << s.err;
  EXPECT_TRUE(l.channel.try_receive().has_value());

  // Revoked: the directory's current-key read no longer returns the key.
  directory->remove("node-a");
  EXPECT_EQ(curl_post(l.url(), pki.server_cert, {"--cert", a_cert, "--key", a_key}).status, 0);
  EXPECT_FALSE(l.channel.try_receive().has_value());
}

TEST(HttpsMtls, RefusalTexts) {
  Runtime rt;
  Pki pki;
  auto [a_cert, a_key] = pki.client("a", "/CN=node-a");
  auto [b_cert, b_key] = pki.client("b", "/CN=node-b", a_key);
  auto [p_cert, p_key] = pki.client("p", "/CN=node-p", "", "p256");
  auto [n_cert, n_key] = pki.client("n", "/O=nobody");
  auto directory = std::make_shared<MemoryDirectory>();
  directory->put("node-b", Pki::key_of(pki.client("x", "/CN=x").first));
  FederationCnVerifier v(std::nullopt, directory);
  auto der = [](const std::string& p) { return load_certs(p)->front(); };
  auto check = [&](const std::string& p) { return rt.run(v.verify_client_cert(der(p))); };
  EXPECT_EQ(check(a_cert).error(), "client cert CN=node-a not in federation_keys directory");
  EXPECT_EQ(check(b_cert).error(), "client cert CN=node-b SPKI does not match federation_keys.pubkey_ed25519_base64");
  EXPECT_EQ(check(p_cert).error(),
            "federation cn parse: client cert SPKI algorithm 1.2.840.10045.2.1 is not Ed25519 (1.3.101.112)");
  EXPECT_EQ(check(n_cert).error(), "federation cn parse: no CN RDN in subject");
  EXPECT_TRUE(rt.run(v.verify_client_cert({1, 2, 3})).error().starts_with("federation cn parse: x509 parse: "));
}

// Mints tokens with python3-jwt (EdDSA, HS256) for the key in `key_pem`.
std::string mint(const std::string& key_pem, const std::string& kid, const std::string& claims_py,
                 const std::string& alg = "EdDSA") {
  const std::string script =
      "import sys, time, jwt\n"
      "now = int(time.time())\n"
      "claims = " + claims_py + "\n"
      "key = open(sys.argv[1]).read() if sys.argv[3] == 'EdDSA' else 'secret'\n"
      "print(jwt.encode(claims, key, algorithm=sys.argv[3], headers={'kid': sys.argv[2]}))\n";
  auto r = dadur_testing::run_process({dadur_testing::system_python(), "-c", script, key_pem, kid, alg});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto out = r.out;
  while (!out.empty() && (out.back() == '\n')) out.pop_back();
  return out;
}

TEST(HttpsBearer, TokensMintedByPyJwt) {
  Runtime rt;
  Pki pki;
  auto [a_cert, a_key] = pki.client("a", "/CN=node-a");
  auto directory = std::make_shared<MemoryDirectory>();
  directory->put("node-a", Pki::key_of(a_cert));
  HttpServerConfig server;
  server.tls_cert_path = pki.server_cert;
  server.tls_key_path = pki.server_key;
  server.bearer = BearerTokenAuth{std::nullopt, directory};
  HttpsListener l(rt, server);

  const std::string base = "{'iss': 'node-a', 'sub': 'edge', 'iat': now";
  struct Case {
    std::string name;
    std::string header;  // the Authorization value; empty: none
    int status;
    std::string body_prefix;
  };
  const std::vector<Case> cases = {
      {"valid", "Bearer " + mint(a_key, "node-a", base + ", 'exp': now + 60}"), 202, ""},
      {"expired 30 s", "Bearer " + mint(a_key, "node-a", base + ", 'exp': now - 30}"), 202, ""},
      {"expired 90 s", "Bearer " + mint(a_key, "node-a", base + ", 'exp': now - 90}"), 401, "jwt decode: "},
      {"iss differs", "Bearer " + mint(a_key, "node-a", "{'iss': 'node-b', 'sub': 's', 'iat': now, 'exp': now + 60}"),
       401, "jwt iss=node-b does not match kid=node-a"},
      {"HS256", "Bearer " + mint(a_key, "node-a", base + ", 'exp': now + 60}", "HS256"), 401, "jwt decode: "},
      {"array aud", "Bearer " + mint(a_key, "node-a", base + ", 'exp': now + 60, 'aud': ['x', 'y']}"), 401,
       "jwt decode: "},
      {"single aud", "Bearer " + mint(a_key, "node-a", base + ", 'exp': now + 60, 'aud': 'anything'}"), 202, ""},
      {"no iat", "Bearer " + mint(a_key, "node-a", "{'iss': 'node-a', 'sub': 's', 'exp': now + 60}"), 401, "jwt decode: "},
      {"negative iat", "Bearer " + mint(a_key, "node-a", "{'iss': 'node-a', 'sub': 's', 'iat': -5, 'exp': now + 60}"),
       401, "jwt decode: "},
      {"unknown kid", "Bearer " + mint(a_key, "node-z", base + ", 'exp': now + 60}"), 401,
       "federation_keys row missing for kid=node-z"},
      {"no header", "", 401, "missing Authorization header"},
      {"lower-case scheme", "bearer abc", 401, "Authorization header missing Bearer scheme"},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra;
    if (!c.header.empty()) extra = {"-H", "Authorization: " + c.header};
    auto r = curl_post(l.url(), pki.server_cert, extra);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.body.starts_with(c.body_prefix)) << r.body;
    if (c.status == 202) {
      ++accepted;
      auto f = l.channel.try_receive();
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->frame.peer, std::optional<std::string>("node-a"));
      EXPECT_EQ(f->frame.transport_id, "http");
    }
  }
  EXPECT_FALSE(l.channel.try_receive().has_value());
  EXPECT_EQ(accepted, 3);

  // A revoked key: the token is refused like one without a key.
  const auto token = mint(a_key, "node-a", base + ", 'exp': now + 60}");
  directory->remove("node-a");
  auto revoked = curl_post(l.url(), pki.server_cert, {"-H", "Authorization: Bearer " + token});
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(revoked.body, "federation_keys row missing for kid=node-a");

  // A non-ASCII byte.
  dadur_http::Headers h;
  h.add("authorization", std::string("Bearer \x80"));
  auto r = rt.run(verify_bearer_token(BearerTokenAuth{std::nullopt, directory}, h));
  EXPECT_EQ(r.error(), "Authorization header not ASCII");
}

TEST(HttpsTransport, TwoTransportsOverMutualTls) {
  Runtime rt;
  Pki pki;
  auto [a_cert, a_key] = pki.client("a", "/CN=node-a");
  auto directory = std::make_shared<MemoryDirectory>();
  directory->put("node-a", Pki::key_of(a_cert));
  HttpServerConfig server;
  server.tls_cert_path = pki.server_cert;
  server.tls_key_path = pki.server_key;
  server.mtls_required = true;
  server.directory = directory;
  HttpsListener b(rt, server);

  HttpClientConfig client;
  client.ca_pool = pki.server_cert;
  client.client_cert = a_cert;
  client.client_key = a_key;
  auto a = HttpsTransport::create(std::nullopt, client, {{"node-b", b.url()}});
  ASSERT_TRUE(a) << a.error().to_string();
  for (int i = 0; i < 3; ++i) {
    auto sent = rt.run((*a)->send("node-b", std::vector<std::uint8_t>{'{', static_cast<std::uint8_t>('0' + i), '}'}));
    ASSERT_TRUE(sent) << sent.error().to_string();
    EXPECT_TRUE(sent->is_delivered());
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.channel.try_receive().has_value());

  // Without the client certificate the handshake is refused.
  auto anon = HttpsTransport::create(std::nullopt, HttpClientConfig{.ca_pool = pki.server_cert}, {{"node-b", b.url()}});
  auto refused = rt.run((*anon)->send("node-b", {1}));
  EXPECT_FALSE(refused && refused->is_delivered());

  // A client-only transport parks its listener until cancelled, and still sends.
  boost::asio::cancellation_signal cancel;
  InboundChannel ch(8, 1 << 20);
  auto parked = rt.spawn((*a)->listen(ch.sender()), cancel);
  EXPECT_EQ(parked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  auto sent = rt.run((*a)->send("node-b", {'{', '}'}));
  EXPECT_TRUE(sent && sent->is_delivered());
  rt.cancel(cancel);
  EXPECT_EQ(parked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace dadur_edge::transport::http
