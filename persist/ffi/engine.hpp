// The C++ side of Python's `dadur_persist.Engine`.
//
// One engine per process: the first `Engine(...)` builds an EngineCell (runtime, back end,
// signers, registries, one `closed` flag) and pins it in the process-wide slot; every Python
// `Engine` object owns a PyEngine, a cheap handle made of new references to the cell's parts.
//
// A method of the class is written like this (the interpreter lock is held on entry):
//
//   cls.def("get_thing", [](PyEngine& self, std::string id) -> std::string {
//         self.ensure_usable();                         // EngineClosed / EngineUsedAcrossFork
//         return catch_panic([&] {                      // internal failure -> RariRodivAdude
//           auto facade = self.facade();                // engine::Engine over the shared parts
//           auto result = self.block_on(facade.get_thing(std::move(id)));  // lock released
//           if (!result) federation_err_to_py(std::move(result.error())).raise();
//           return *std::move(result);
//         });
//       }, py::arg("id"), "get_thing($self, id)\n--\n\n...");
//
// `block_on` releases the interpreter lock, runs the awaitable on the engine's runtime, blocks
// the calling thread until it completes and takes the lock again; `allow_threads` runs plain
// blocking code on the calling thread with the lock released. Nothing run through either may
// touch Python objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <pybind11/pybind11.h>

#include "persist/engine/engine.hpp"
#include "persist/ffi/errors.hpp"

namespace dadur_persist::scrub {
class Scrubber;
}

namespace dadur_persist::ffi {

template <typename T>
using Task = engine::Task<T>;

// The engine's asynchronous runtime: a multi-thread scheduler (one worker per processor core).
// Shared by the cell, every handle and every capsule; its threads end when the last reference
// goes. In a process other than the one that built it (after fork) the threads do not exist:
// dropping it there releases nothing and waits for nothing.
class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  static std::shared_ptr<Runtime> create(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() const;

  // Runs `task` on the runtime and blocks the calling thread until it completes; an exception
  // the task throws is rethrown here. Called from one of the runtime's own threads it throws
  // std::logic_error at once (a guarded method raises it as RariRodivAdude) instead of hanging.
  void block_on(Task<void> task) const;
  template <typename T>
    requires(!std::is_void_v<T>)
  T block_on(Task<T> task) const {
    std::optional<T> out;
    block_on(store_result(std::move(task), &out));
    return *std::move(out);
  }

  // Starts `task` detached; nothing waits for it and an exception it throws is only logged.
  void spawn(Task<void> task) const;
  // Runs `fn` on a runtime thread, detached.
  void post(std::function<void()> fn) const;

  // True on one of this runtime's worker threads.
  bool on_runtime_thread() const;

 private:
  struct Impl;
  explicit Runtime(std::unique_ptr<Impl> impl);
  template <typename T>
  static Task<void> store_result(Task<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
  }
  std::unique_ptr<Impl> impl_;
};

class ConsumerRegistry;
class SubscriptionTable;

// The per-object handle: new references to the cell's shared parts.
struct PyEngine {
  engine::BackendDispatch backend;
  std::string signing_key_id;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<const scrub::Scrubber> scrubber;
  engine::Engine::HardwareSignerHandle keyring_signer;
  std::shared_ptr<std::atomic<bool>> closed;
  std::shared_ptr<ConsumerRegistry> consumers;
  std::shared_ptr<SubscriptionTable> subscriptions;
  engine::Engine::LocalSignerHandle local_signer;  // may be null
  std::uint32_t constructing_pid = 0;

  // The usability guard every guarded method runs first: raises EngineClosed when the engine
  // was closed, else EngineUsedAcrossFork when called in another process than the builder's.
  void ensure_usable() const;

  // A facade value over this handle's back end, keyring signer and local signer (with the
  // local signer when there is one), without replication or disk-pressure settings.
  engine::Engine facade() const;

  // Releases the interpreter lock, runs `task` on the engine's runtime until it completes and
  // takes the lock again. An exception from the task is rethrown with the lock held.
  template <typename T>
  T block_on(Task<T> task) const {
    pybind11::gil_scoped_release unlocked;
    if constexpr (std::is_void_v<T>) {
      runtime->block_on(std::move(task));
    } else {
      return runtime->block_on(std::move(task));
    }
  }

  // Runs `fn` on the calling thread with the interpreter lock released.
  template <typename F>
  decltype(auto) allow_threads(F&& fn) const {
    pybind11::gil_scoped_release unlocked;
    return std::forward<F>(fn)();
  }
};

// The pybind11 class object type behind `Engine`.
using EngineClass = pybind11::class_<PyEngine>;

// The class object (created once per process, on first use, with every method on it).
pybind11::object& engine_class();

// A new Python `Engine` object owning `handle`.
pybind11::object make_engine_object(PyEngine handle);

// The current process id.
std::uint32_t current_pid();

// ---- process-global accessors (for classes of this extension that attach without a handle) ----
// Both wait for the singleton lock; a caller holding the interpreter lock releases it around
// them. None when no engine is pinned, the pinned one is closed, or the engine was built in
// another process.
std::shared_ptr<const engine::Engine> current_engine_facade();
std::shared_ptr<Runtime> current_runtime_handle();

// Empties the process-wide slot after marking its engine closed (Python's `reset_engine`).
void reset_engine();

}  // namespace dadur_persist::ffi
