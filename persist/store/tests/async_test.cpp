// Store work awaited from a coroutine runs on the blocking pool, never on the runtime's thread.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "persist/store/async.hpp"
#include "persist/store/sqlite.hpp"

namespace {

using namespace dadur_persist::store;

TEST(AsyncStore, BlockingWorkRunsOnThePoolAndResumesOnTheRuntime) {
  auto backend = SqliteBackend::open_in_memory();
  ASSERT_TRUE(backend.has_value());
  ASSERT_TRUE((*backend)->run_migrations().has_value());

  boost::asio::io_context runtime;
  BlockingPool pool(2);
  std::thread::id runtime_thread, work_thread, resumed_thread;
  std::optional<Result<backend::PublicKeySample>> sample;

  boost::asio::co_spawn(
      runtime,
      [&]() -> boost::asio::awaitable<void> {
        runtime_thread = std::this_thread::get_id();
        sample = co_await run_blocking(pool, [&] {
          work_thread = std::this_thread::get_id();
          return (*backend)->sample_public_keys(5);
        });
        resumed_thread = std::this_thread::get_id();
      },
      boost::asio::detached);
  runtime.run();
  pool.join();

  ASSERT_TRUE(sample.has_value() && sample->has_value());
  EXPECT_EQ((*sample)->size, 0);
  EXPECT_EQ(runtime_thread, std::this_thread::get_id());
  EXPECT_NE(work_thread, runtime_thread);
  EXPECT_EQ(resumed_thread, runtime_thread);
}

}  // namespace
