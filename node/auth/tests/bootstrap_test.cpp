// First run: the claim PIN's alphabet and checks, the banner and the 0600 PIN file, and the ROOT
// probe over a real user table.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/src/json/parse.hpp"
#include "base/src/log.hpp"
#include "node/auth/bootstrap.hpp"
#include "persist/store/sqlite.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_server::auth;
using namespace dadur_server::auth::bootstrap;

struct Logged {
  Logged() {
    token = dadur_base::log::add_observer([this](const auto& r) {
      if (r.target == LOG_TARGET) records.push_back(r);
    });
  }
  ~Logged() { dadur_base::log::remove_observer(token); }
  int token;
  std::vector<dadur_base::log::Record> records;
};

TEST(ClaimPin, AlphabetAndShape) {
  EXPECT_EQ(claim_pin_from({0x1F, 0x3F, 0xFF, 0x00, 0x20, 0xE0, 0x0A, 0x12}), "ZZZ0-00AJ");
  const std::regex shape("[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}");
  for (int i = 0; i < 200; ++i) {
    const std::string pin = generate_claim_pin();
    EXPECT_TRUE(std::regex_match(pin, shape)) << pin;
  }
}

TEST(ClaimPin, OnlyTheExactPinMatchesAndAWrongOneIsNotConsumed) {
  ClaimPinSlot empty;
  EXPECT_EQ(verify_claim_pin(empty, std::string("ABCD-EFGH")).error(),
            "this node is not armed for a first-run claim (no one-time PIN) — ownership may already be claimed");
  ClaimPinSlot slot(std::string("AB3D-EF7H"));
  EXPECT_EQ(verify_claim_pin(slot, std::nullopt).error(),
            "first-run ROOT claim must carry `claim_pin` (the one-time PIN printed on this node's console at boot)");
  for (const std::string wrong : {"ab3d-ef7h", "AB3DEF7H", "AB3D-EF7H\n", "AB3D-EF7", "AB3D-EF7HX", "", "AB3D-EF7G"}) {
    auto r = verify_claim_pin(slot, wrong);
    ASSERT_FALSE(r) << wrong;
    EXPECT_EQ(r.error(), "invalid one-time claim PIN");
  }
  EXPECT_TRUE(verify_claim_pin(slot, std::string("AB3D-EF7H")));
  slot.clear();
  EXPECT_FALSE(verify_claim_pin(slot, std::string("AB3D-EF7H")));
}

TEST(ClaimPin, BannerAndOwnerOnlyFile) {
  dadur_testing::TempDir home;
  const auto file = home / "claim_pin";
  std::ofstream(file) << "an old pin from an earlier run, longer than this one\n";
  ::chmod(file.c_str(), 0644);
  Logged logged;
  announce_ownership_unclaimed("DADUR-V1-AAAA", "AB3D-EF7H", file);
  ASSERT_EQ(logged.records.size(), 2u);
  EXPECT_EQ(logged.records[0].level, dadur_base::log::Level::Warn);
  const std::string& b = logged.records[0].message;
  EXPECT_TRUE(b.starts_with("\n╔═"));
  EXPECT_NE(b.find("\n║    NodeCode : DADUR-V1-AAAA\n║    CLAIM PIN: AB3D-EF7H   (one-time; console-only — NEVER over HTTP)\n"),
            std::string::npos);
  EXPECT_TRUE(b.ends_with("══╝"));
  EXPECT_EQ(logged.records[1].message, "one-time claim PIN ALSO written to file (0600; remove after claim)");

  std::ifstream in(file);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "AB3D-EF7H\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Logged again;
  announce_ownership_unclaimed("DADUR-V1-AAAA", "AB3D-EF7H", home / "missing" / "claim_pin");
  ASSERT_EQ(again.records.size(), 2u);
  EXPECT_EQ(again.records[1].message, "could not write claim PIN file (PIN remains available on the console)");
  EXPECT_NE(again.records[1].fields.find("No such file or directory"), std::string::npos);
}

TEST(RootProbe, AnswersFromTheUserTableAndFailsClosed) {
  dadur_testing::TempDir dir;
  auto backend = dadur_persist::store::SqliteBackend::open((dir / "node.db").string());
  ASSERT_TRUE(backend);
  ASSERT_TRUE((*backend)->run_migrations());
  const store::UserStore users(backend->get());
  EXPECT_TRUE(is_first_run(users));
  EXPECT_EQ(bootstrap_if_needed(users).value(), BootstrapOutcome::NoSeedAvailable);

  store::WaCert root;
  root.wa_id = "root-1";
  root.name = "Owner";
  root.role = store::WaRole::Root;
  root.pubkey = "pk";
  root.jwt_kid = "kid";
  root.scopes = *dadur_base::json::parse("[]");
  root.active = false;
  ASSERT_TRUE(users.upsert(root));
  EXPECT_TRUE(is_first_run(users));  // an inactive root counts as none
  root.active = true;
  ASSERT_TRUE(users.upsert(root));
  EXPECT_FALSE(is_first_run(users));
  EXPECT_EQ(bootstrap_if_needed(users).value(), BootstrapOutcome::AlreadyBootstrapped);

  const store::UserStore other_back_end(nullptr);
  Logged logged;
  EXPECT_FALSE(is_first_run(other_back_end));
  ASSERT_EQ(logged.records.size(), 1u);
  EXPECT_EQ(logged.records[0].message, "is_first_run: ROOT probe failed — treating as NOT first-run (fail-closed)");
  EXPECT_EQ(bootstrap_if_needed(other_back_end).error().to_string(), "store: engine is not SQLite-backed");
}

}  // namespace
