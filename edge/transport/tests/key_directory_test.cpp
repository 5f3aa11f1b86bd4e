// The store-backed key directory: its read runs on the blocking pool and reports the store's
// current key, or none.
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "edge/transport/key_directory.hpp"
#include "edge/transport/tests/support.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_edge::transport::http {
namespace {

TEST(StoreKeyDirectory, UnknownKeyIsAbsentAndStoreFailuresAreErrors) {
  testing::Runtime rt;
  auto store = dadur_persist::store::sqlite::SqliteBackend::open_in_memory();
  ASSERT_TRUE(store) << store.error().to_string();
  ASSERT_TRUE((*store)->run_migrations());
  auto pool = std::make_shared<boost::asio::thread_pool>(1);
  auto directory = store_key_directory(*store, pool);
  auto none = rt.run(directory->lookup_public_key("node-a"));
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(none->has_value());

  // An unmigrated database has no key table: the failure comes back as an error.
  auto bare = dadur_persist::store::sqlite::SqliteBackend::open_in_memory();
  auto broken = store_key_directory(*bare, pool);
  auto failed = rt.run(broken->lookup_public_key("node-a"));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("lookup_public_key: "), std::string::npos) << failed.error().to_string();
  pool->join();
}

}  // namespace
}  // namespace dadur_edge::transport::http
