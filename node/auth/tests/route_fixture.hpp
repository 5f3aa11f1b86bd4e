// A node's authentication routes served over loopback on a migrated SQLite engine, and curl to
// talk to them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/src/json/parse.hpp"
#include "http/tests/support.hpp"
#include "node/auth/routes.hpp"
#include "node/auth/routers.hpp"
#include "node/auth/session.hpp"
#include "node/auth/store.hpp"
#include "persist/engine/engine.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "testing/src/testing.hpp"

namespace auth_routes_testing {

struct Reply {
  int status = 0;
  std::string body;
  std::string headers;
};

// One curl request; `extra` are further curl arguments (headers as "-H", "...").
inline Reply curl(const std::string& method, const std::string& url, const std::vector<std::string>& extra = {},
                  const std::optional<std::string>& body = std::nullopt) {
  std::vector<std::string> argv{"curl", "-sS", "-g", "--max-time", "20", "-X", method, "-D", "-", "-o", "-",
                                "-w", "\n@@%{http_code}"};
  for (const auto& e : extra) argv.push_back(e);
  if (body) {
    argv.push_back("--data-binary");
    argv.push_back("@-");
  }
  argv.push_back(url);
  auto run = dadur_testing::run_process(argv, body.value_or(""));
  Reply r;
  const auto mark = run.out.rfind("\n@@");
  if (mark == std::string::npos) {
    ADD_FAILURE() << "curl failed: " << run.err;
    return r;
  }
  r.status = std::stoi(run.out.substr(mark + 3));
  std::string all = run.out.substr(0, mark);
  const auto split = all.find("\r\n\r\n");
  if (split != std::string::npos) {
    r.headers = all.substr(0, split);
    r.body = all.substr(split + 4);
  } else {
    r.body = all;
  }
  return r;
}

// Stores a key record as it is (no registration check): `type` is its identity type.
inline void register_test_key(const std::shared_ptr<dadur_persist::store::SqliteBackend>& backend, const std::string& key_id,
                              const std::string& ed_pub, std::optional<std::string> ml_pub, const std::string& type,
                              std::optional<dadur_base::rfc3339::Instant> valid_until = std::nullopt) {
  dadur_persist::federation::KeyRecord r;
  r.key_id = key_id;
  r.pubkey_ed25519_base64 = ed_pub;
  r.pubkey_ml_dsa_65_base64 = std::move(ml_pub);
  r.algorithm = "hybrid";
  r.identity_type = type;
  r.identity_ref = key_id;
  r.valid_from = dadur_base::rfc3339::Instant::from_sys(std::chrono::system_clock::now() - std::chrono::hours(1));
  r.valid_until = valid_until;
  r.registration_envelope = dadur_base::json::Value(dadur_base::json::Object{{"key_id", key_id}});
  r.original_content_hash = std::string(64, '0');
  r.scrub_signature_classical = "c2ln";
  r.scrub_key_id = key_id;
  r.scrub_timestamp = r.valid_from;
  auto put = dadur_persist::store::sqlite::SqliteFederationDirectory(backend).put_public_key(r);
  ASSERT_TRUE(put) << put.error().to_string();
}

// A member of a JSON answer: its text when a string, else its JSON text; empty when absent.
inline std::string member(const std::string& body, const std::string& key) {
  auto v = dadur_base::json::parse(body);
  if (!v) return "";
  const auto* m = v->find(key);
  if (m == nullptr) return "";
  if (auto s = m->as_string()) return std::string(*s);
  return dadur_base::json::to_text(*m);
}

inline std::vector<std::string> bearer(const std::string& token) { return {"-H", "Authorization: Bearer " + token}; }

inline dadur_persist::wa_cert::WaCert user(std::string wa_id, std::string name, dadur_persist::wa_cert::WaRole role,
                                           std::optional<std::string> password = std::nullopt) {
  dadur_persist::wa_cert::WaCert c;
  c.wa_id = std::move(wa_id);
  c.name = std::move(name);
  c.role = role;
  c.pubkey = "pk-" + c.wa_id;
  c.jwt_kid = "kid-" + c.wa_id;
  c.scopes = dadur_base::json::Value(dadur_base::json::Array{});
  c.created = dadur_base::rfc3339::Instant::now();
  if (password) c.password_hash = *dadur_server::auth::session::hash_password(*password);
  return c;
}

class AuthRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = dadur_persist::store::SqliteBackend::open((dir_ / "node.db").string());
    ASSERT_TRUE(opened);
    backend_ = *opened;
    ASSERT_TRUE(backend_->run_migrations());
    using dadur_persist::engine::BackendDispatch;
    engine_ = std::make_shared<const dadur_persist::engine::Engine>(
        dadur_persist::engine::Engine::from_shared(BackendDispatch{BackendDispatch::Sqlite{backend_}}, nullptr));
  }

  // Serves the routes (on `ip`, "127.0.0.1" unless a test asks for another).
  void serve(dadur_http::Router router, std::string ip = "127.0.0.1") {
    server_ = std::make_unique<dadur_http::testing::RunningServer>(rt_, std::move(router), dadur_http::ServerOptions{},
                                                                   std::move(ip));
    ASSERT_TRUE(server_->ok());
  }
  void serve_all() {
    dadur_http::Router router;
    dadur_server::auth::AuthContext ctx;
    ctx.engine = engine_;
    ctx.key_label = "node";
    ASSERT_TRUE(dadur_server::auth::add_routes(router, ctx));
    serve(std::move(router));
  }
  std::string url(const std::string& path) const { return server_->url(path); }
  Reply call(const std::string& method, const std::string& path, const std::vector<std::string>& extra = {},
             const std::optional<std::string>& body = std::nullopt) {
    return curl(method, url(path), extra, body);
  }
  dadur_server::auth::store::UserStore users() const { return dadur_server::auth::store::UserStore(backend_.get()); }
  void add(const dadur_persist::wa_cert::WaCert& c) { ASSERT_TRUE(users().upsert(c)); }
  // sqlite3's own answer to a query on the node's database.
  std::string sql(const std::string& query) {
    auto r = dadur_testing::run_process({"sqlite3", "-cmd", ".timeout 10000", (dir_ / "node.db").string(), query});
    return r.out;
  }

  dadur_testing::TempDir dir_;
  std::shared_ptr<dadur_persist::store::SqliteBackend> backend_;
  std::shared_ptr<const dadur_persist::engine::Engine> engine_;
  dadur_http::testing::Runtime rt_{2};
  std::unique_ptr<dadur_http::testing::RunningServer> server_;
};

}  // namespace auth_routes_testing
