// Running a store operation from a method: the interpreter lock released, the calling thread
// blocked on the engine's runtime while the operation runs on the engine's blocking pool.
// Pulls in Boost.Asio: include it only from the method files.
#pragma once

#include <type_traits>
#include <utility>

#include "persist/engine/engine.hpp"
#include "persist/ffi/engine.hpp"
#include "persist/store/async.hpp"

namespace dadur_persist::ffi::methods {

// Runs `work` (a callable without Python objects) on the blocking pool and gives its result.
template <class F>
std::invoke_result_t<F&> block_on_pool(const PyEngine& self, F work) {
  using R = std::invoke_result_t<F&>;
  auto task = [](F work) -> Task<R> { co_return co_await store::run_blocking(engine::blocking_pool(), std::move(work)); };
  return self.block_on(task(std::move(work)));
}

}  // namespace dadur_persist::ffi::methods
