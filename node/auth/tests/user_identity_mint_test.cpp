// Minting user identities and the YubiKey tool calls: a stand-in `ykman` first on PATH records
// its arguments, the outbox record verifies in pyca/cryptography, and the self-identity route
// refuses what it must before any file is written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "base/src/child_process.hpp"
#include "base/src/json/parse.hpp"
#include "dadur-verify-core/src/fedcode.hpp"
#include "dadur-verify-core/src/vuv_outbox.hpp"
#include "node/auth/self_identity.hpp"
#include "node/auth/tests/route_fixture.hpp"
#include "node/auth/user_identity.hpp"

namespace {

using namespace auth_routes_testing;
namespace json = dadur_base::json;
namespace identity = dadur_server::identity;
namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A directory with a stand-in `ykman` put first on PATH for the test's life.
class StandInYkman {
 public:
  StandInYkman(const fs::path& dir, const std::string& body) : dir_(dir), old_path_(std::getenv("PATH")) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "ykman") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << (dir_ / "calls").string() << "\n" << body;
    ::chmod((dir_ / "ykman").c_str(), 0755);
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  ~StandInYkman() { ::setenv("PATH", old_path_.c_str(), 1); }
  std::string calls() const { return read_all(dir_ / "calls"); }

 private:
  fs::path dir_;
  std::string old_path_;
};

TEST(Ykman, ArgumentsStatusAndTheManagementKeyKeptOut) {
  dadur_testing::TempDir dir;
  const std::string pub = (fs::temp_directory_path() / "dadur_user_piv_9c_pub.pem").string();
  identity::Pkcs11Options options;
  const std::string key = options.management_key;
  struct Case {
    std::string script;
    std::string error;  // empty: success
    std::string calls;
  };
  const std::string generate = "piv keys generate --algorithm ED25519 --pin-policy once --touch-policy cached -m " +
                               key + " 9c " + pub + "\n";
  const std::string certify = "piv certificates generate --subject CN=dadur-federation-user -m " + key + " 9c " + pub + "\n";
  const std::vector<Case> cases{
      {"exit 1\n",
       "`ykman piv keys generate --algorithm ED25519 --pin-policy once --touch-policy cached -m  9c " + pub +
           "` failed (exit Some(1))",
       generate},
      {"kill -9 $$\n",
       "`ykman piv keys generate --algorithm ED25519 --pin-policy once --touch-policy cached -m  9c " + pub +
           "` failed (exit None)",
       generate},
      {"case \"$2\" in certificates) exit 3;; esac\nexit 0\n",
       "`ykman piv certificates generate --subject CN=dadur-federation-user -m  9c " + pub + "` failed (exit Some(3))",
       generate + certify},
      {"exit 0\n", "", generate + certify},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    StandInYkman tool(dir.path() / std::to_string(n++), c.script);
    auto done = identity::provision_piv_via_ykman(options);
    if (c.error.empty()) {
      EXPECT_TRUE(done) << done.error();
      EXPECT_FALSE(fs::exists(pub));
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), c.error);
      EXPECT_EQ(done.error().find(key), std::string::npos);
    }
    EXPECT_EQ(tool.calls(), c.calls);
  }
  // No tool on the search path at all.
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (dir.path() / "empty").c_str(), 1);
  auto missing = identity::run_ykman({"piv", "info"});
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("could not run `ykman` (is yubikey-manager installed?): ")) << missing.error();
}

TEST(Ykman, TheHolderSignerNeverRunsTheTool) {
  dadur_testing::TempDir dir;
  StandInYkman tool(dir.path() / "bin", "exit 0\n");
  identity::Pkcs11Options options;
  options.module_path = "/usr/lib/softhsm/libsofthsm2.so";
  options.provision = true;
  ::setenv("SOFTHSM2_CONF", (dir.path() / "none.conf").c_str(), 1);
  auto signer = identity::open_yubikey_ed25519_signer(options);
  EXPECT_FALSE(signer);
  EXPECT_FALSE(fs::exists(dir.path() / "bin" / "calls"));
}

TEST(ChildProcess, CapturesAndFeedsInput) {
  using namespace dadur_base::child_process;
  Options both{Stream::Capture, Stream::Capture, std::string(200000, 'x')};
  auto done = run({"sh", "-c", "wc -c; echo oops >&2; exit 4"}, both);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->out, "200000\n");
  EXPECT_EQ(done->err, "oops\n");
  EXPECT_EQ(status_text(*done), "Some(4)");
  // A child that never reads its input does not stop this process.
  auto early = run({"sh", "-c", "exec 0<&-; exit 0"}, both);
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->success());
  EXPECT_FALSE(run({"/nonexistent/program"}));
}

class Minting : public AuthRoutes {
 protected:
  void SetUp() override {
    AuthRoutes::SetUp();
    ::setenv("DADUR_HOME", (dir_ / "dadur-home").c_str(), 1);
    user_dir_ = dir_ / "identity" / "user";
  }
  fs::path user_dir_;
};

TEST_F(Minting, SameKeysSameIdAndALabelChangesOnlyTheFedcode) {
  DADUR_REQUIRE_PYCA();
  auto first = identity::mint_user_identity(user_dir_, identity::UserIdentityBackend::Software, "my-user-key");
  ASSERT_TRUE(first) << first.error();
  auto second = identity::mint_user_identity(user_dir_, identity::UserIdentityBackend::Software, "my-user-key");
  ASSERT_TRUE(second) << second.error();
  auto labelled =
      identity::mint_user_identity(user_dir_, identity::UserIdentityBackend::Software, "my-user-key", "Alice's laptop");
  ASSERT_TRUE(labelled) << labelled.error();
  EXPECT_EQ(first->key_id, second->key_id);
  EXPECT_EQ(first->fedcode, second->fedcode);
  EXPECT_EQ(first->pubkey_ml_dsa_65_base64, second->pubkey_ml_dsa_65_base64);
  EXPECT_EQ(labelled->key_id, first->key_id);
  EXPECT_NE(labelled->fedcode, first->fedcode);
  EXPECT_TRUE(std::regex_match(first->key_id, std::regex("my-user-key-[a-z2-7]{10}"))) << first->key_id;
  EXPECT_EQ(first->identity_type, "user");
  EXPECT_EQ(first->hardware_type, "SoftwareOnly");
  auto decoded = dadur_verify_core::fedcode::decode(labelled->fedcode);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->key_id, first->key_id);
  EXPECT_EQ(decoded->hint2, std::optional<std::string>("Alice's laptop"));
  EXPECT_EQ(decoded->kind, 0);
  struct stat st {};
  ASSERT_EQ(::stat((user_dir_ / "my-user-key.ed25519.seed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The outbox record: a self-signed user key record whose signatures pyca accepts.
  const auto path = dadur_verify_core::vuv_outbox::object_path("federation_key_record", first->key_id);
  const std::string object = read_all(path);
  const std::string script = R"PY(
import base64, json, sys
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa
o = json.load(sys.stdin)
r = o["body"]["record"]
msg = json.dumps(r["registration_envelope"], sort_keys=True, separators=(",", ":")).encode()
e = base64.b64decode(r["scrub_signature_classical"])
ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(r["pubkey_ed25519_base64"])).verify(e, msg)
mldsa.MLDSA65PublicKey.from_public_bytes(base64.b64decode(r["pubkey_ml_dsa_65_base64"])).verify(
    base64.b64decode(r["scrub_signature_pqc"]), msg + e)
print(o["kind"], o["key_id"] == r["key_id"], r["identity_type"], r["registration_envelope"]["identity_type"])
)PY";
  EXPECT_EQ(dadur_testing::run_python(dadur_testing::pyca_python(), script, object),
            "federation_key_record True user user\n");

  // A seed of the wrong length is reported and no outbox object is written for it.
  std::ofstream(user_dir_ / "short.ed25519.seed", std::ios::binary) << std::string(31, 'x');
  auto bad = identity::mint_user_identity(user_dir_, identity::UserIdentityBackend::Software, "short");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (user_dir_ / "short.ed25519.seed").string() + " must be a 32-byte ed25519 seed");
}

TEST_F(Minting, SelfIdentityRefusals) {
  StandInYkman tool(dir_ / "bin", "exit 1\n");
  ::setenv("SOFTHSM2_CONF", (dir_ / "none.conf").c_str(), 1);
  dadur_http::Router r = identity::router(
      identity::SelfIdentityState{engine_, "node", user_dir_, std::string("/usr/lib/softhsm/libsofthsm2.so")});
  serve(std::move(r));
  struct Case {
    std::string body;
    int status;
    std::string error;  // a prefix when it ends with "…"
  };
  const std::vector<Case> cases{
      {R"({"backend":"pkcs11-yubikey"})", 400, "unknown backend \"pkcs11-yubikey\" — use pkcs11 | platform-sealed | software"},
      {"not json", 400, "bad request: …"},
      {R"({"provision":"yes"})", 400, "bad request: …"},
      {R"({"backend":"software","key_id":"../escape"})", 400, "`key_id` must be a single file-name component"},
      {R"({"backend":"software","key_id":".."})", 400, "`key_id` must be a single file-name component"},
      {R"({"backend":"yubikey","piv_slot":"9/"})", 400, "`piv_slot` must be two hexadecimal digits"},
      {R"({"backend":"yubikey"})", 500, "mint user identity: open the user-identity signing key (pkcs11-yubikey): …"},
      {R"({"backend":"pkcs11","provision":true})", 500,
       "mint user identity: provision an Ed25519 key into the YubiKey PIV slot via ykman"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = call("POST", "/v1/self/identity", {}, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    auto v = json::parse(reply.body);
    ASSERT_TRUE(v);
    const std::string text(*v->find("error")->as_string());
    if (c.error.ends_with("…")) {
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - std::string("…").size()))) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "escape.ed25519.seed"));
  EXPECT_FALSE(fs::exists(user_dir_ / "node-user.backend"));
  // Only the provisioning request ran the tool, and only its first step.
  EXPECT_EQ(tool.calls().find("certificates"), std::string::npos);
  EXPECT_NE(tool.calls().find("piv keys generate"), std::string::npos);

  // An empty body mints under "<node key id>-user"; a directory in the marker's place leaves the
  // answer at 200.
  fs::create_directories(user_dir_ / "alice.backend");
  auto alice = call("POST", "/v1/self/identity", {}, R"({"backend":"software","key_id":"alice"})");
  EXPECT_EQ(alice.status, 200) << alice.body;
  EXPECT_TRUE(fs::exists(user_dir_ / "alice.ed25519.seed"));
  auto plain = call("POST", "/v1/self/identity", {}, "");
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(read_all(user_dir_ / "node-user.backend"), "platform-sealed");
}

}  // namespace
