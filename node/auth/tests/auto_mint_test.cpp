// The ROOT certificate of an admin-eligible identity, written at most once and mended when stale.
#include <gtest/gtest.h>

#include "node/auth/bootstrap.hpp"
#include "node/auth/tests/route_fixture.hpp"

namespace {

using namespace auth_routes_testing;
using dadur_persist::wa_cert::WaRole;
namespace bootstrap = dadur_server::auth::bootstrap;

TEST_F(AuthRoutes, AutoMintRootIfNeeded) {
  EXPECT_TRUE(bootstrap::auto_mint_root_if_needed(users(), "k1", false));
  EXPECT_EQ(sql("SELECT count(*) FROM zuzadezuz_wa_cert"), "0\n");

  ASSERT_TRUE(bootstrap::auto_mint_root_if_needed(users(), "k1", true));
  const std::string first = sql("SELECT created, last_login FROM zuzadezuz_wa_cert WHERE wa_id='wa-root-k1'");
  EXPECT_EQ(first.size(), 2 * 27 + 2) << first;
  // An active ROOT certificate is left as it is.
  ASSERT_TRUE(bootstrap::auto_mint_root_if_needed(users(), "k1", true));
  EXPECT_EQ(sql("SELECT created, last_login FROM zuzadezuz_wa_cert WHERE wa_id='wa-root-k1'"), first);

  // An inactive one, or one of another role, is rewritten as an active ROOT; `created` stays.
  sql("UPDATE zuzadezuz_wa_cert SET active=0, role='observer', name='changed' WHERE wa_id='wa-root-k1'");
  ASSERT_TRUE(bootstrap::auto_mint_root_if_needed(users(), "k1", true));
  EXPECT_EQ(sql("SELECT role, name, active, auto_minted, created = '" + first.substr(0, 27) +
                "' FROM zuzadezuz_wa_cert WHERE wa_id='wa-root-k1'"),
            "root|root:k1|1|1|1\n");

  // Another back end than SQLite: the store's error comes back.
  const dadur_server::auth::store::UserStore none(nullptr);
  auto failed = bootstrap::auto_mint_root_if_needed(none, "k1", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "engine is not SQLite-backed");
}

}  // namespace
