#include "persist/ffi/engine.hpp"

#include <unistd.h>

#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "base/src/log.hpp"
#include "persist/ffi/engine_cell.hpp"
#include "persist/ffi/engine_methods.hpp"
#include "persist/ffi/module.hpp"

namespace py = pybind11;
namespace asio = boost::asio;

namespace dadur_persist::ffi {

// ---------------------------------------------------------------------------------------------
// Runtime

struct Runtime::Impl {
  explicit Impl(unsigned threads) : pool(threads) {}
  asio::thread_pool pool;
  std::uint32_t pid = current_pid();
};

namespace {

thread_local const void* current_runtime_thread = nullptr;

// Marks the worker threads so that a runtime never joins itself.
void mark_thread(const void* impl) { current_runtime_thread = impl; }

}  // namespace

std::shared_ptr<Runtime> Runtime::create(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  auto impl = std::make_unique<Impl>(threads);
  const Impl* raw = impl.get();
  // Each worker learns which runtime it belongs to before any work runs on it: one marking job
  // per thread, all held at a latch until every thread has one.
  auto all_started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads));
  for (unsigned i = 0; i < threads; ++i) {
    asio::post(impl->pool, [raw, all_started] {
      mark_thread(raw);
      all_started->arrive_and_wait();
    });
  }
  all_started->wait();
  return std::shared_ptr<Runtime>(new Runtime(std::move(impl)));
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() {
  if (!impl_) return;
  if (impl_->pid != current_pid()) {
    // After fork() the worker threads do not exist in this process: joining them would wait
    // forever. The parent's memory is simply left alone.
    (void)impl_.release();
    return;
  }
  if (on_runtime_thread()) {
    // The last reference went on one of our own workers: let another thread do the joining.
    std::thread([impl = impl_.release()] {
      impl->pool.stop();
      delete impl;
    }).detach();
    return;
  }
  impl_->pool.stop();
  if (Py_IsInitialized() && PyGILState_Check()) {
    // A worker may be waiting for the interpreter lock (a Python scrubber, a callback).
    PyThreadState* state = PyEval_SaveThread();
    impl_.reset();
    PyEval_RestoreThread(state);
  } else {
    impl_.reset();
  }
}

asio::any_io_executor Runtime::executor() const { return impl_->pool.get_executor(); }

bool Runtime::on_runtime_thread() const { return current_runtime_thread == impl_.get(); }

void Runtime::block_on(Task<void> task) const {
  // A worker that waited for a task of its own runtime could wait for itself: refuse at once.
  if (on_runtime_thread()) {
    throw std::logic_error("block_on called from a thread of the engine's runtime; the call would wait for itself");
  }
  std::promise<void> done;
  auto finished = done.get_future();
  asio::co_spawn(impl_->pool, std::move(task), [&done](std::exception_ptr error) {
    if (error) {
      done.set_exception(error);
    } else {
      done.set_value();
    }
  });
  finished.get();
}

void Runtime::spawn(Task<void> task) const {
  asio::co_spawn(impl_->pool, std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    std::string text;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
      text = "(opaque failure)";
    }
    dadur_base::log::error(PY_LOG_TARGET, "dadur-persist: background task failed", {{"error", text}});
  });
}

void Runtime::post(std::function<void()> fn) const { asio::post(impl_->pool, std::move(fn)); }

// ---------------------------------------------------------------------------------------------
// The slot, the cell and the handles

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

std::mutex& singleton_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

}  // namespace

std::shared_ptr<EngineCell>& singleton_slot() {
  static auto* slot = new std::shared_ptr<EngineCell>;
  return *slot;
}

std::unique_lock<std::mutex> lock_singleton() {
  std::unique_lock<std::mutex> lock(singleton_mutex(), std::defer_lock);
  if (Py_IsInitialized() && PyGILState_Check()) {
    py::gil_scoped_release unlocked;
    lock.lock();
  } else {
    lock.lock();
  }
  return lock;
}

engine::Engine EngineCell::facade(std::shared_ptr<const federation::replication::ReplicationConfig> config) const {
  auto e = local_signer ? engine::Engine::with_signer(backend, keyring_signer, local_signer)
                        : engine::Engine::from_shared(backend, keyring_signer);
  if (config) e = engine::Engine::with_replication_config_shared(std::move(e), std::move(config));
  return e;
}

PyEngine handle_from_cell(const EngineCell& cell) {
  PyEngine h;
  h.backend = cell.backend;
  h.signing_key_id = cell.signing_key_id;
  h.runtime = cell.runtime;
  h.scrubber = cell.scrubber;
  h.keyring_signer = cell.keyring_signer;
  h.closed = cell.closed;
  h.consumers = cell.consumers;
  h.subscriptions = cell.subscriptions;
  h.local_signer = cell.local_signer;
  h.constructing_pid = cell.constructing_pid;
  return h;
}

void PyEngine::ensure_usable() const {
  if (closed->load()) {
    PyException{engine_closed_class(), "engine has been closed — construct a new Engine(...)"}.raise();
  }
  const std::uint32_t pid = current_pid();
  if (pid == constructing_pid) return;
  PyException{engine_used_across_fork_class(),
              fmt::format("engine was constructed in pid {} but used in pid {} — the engine's asynchronous runtime "
                          "and its worker threads do not survive fork(); construct the Engine after all forking "
                          "is done, or set the process multiprocessing start method to 'spawn'",
                          constructing_pid, pid)}
      .raise();
}

engine::Engine PyEngine::facade() const {
  return local_signer ? engine::Engine::with_signer(backend, keyring_signer, local_signer)
                      : engine::Engine::from_shared(backend, keyring_signer);
}

std::shared_ptr<const engine::Engine> current_engine_facade() {
  auto lock = lock_singleton();
  auto& cell = singleton_slot();
  if (!cell || cell->closed->load() || cell->constructing_pid != current_pid()) return nullptr;
  std::lock_guard facade_lock(cell->facade_lock);
  if (!cell->engine_facade) cell->engine_facade = std::make_shared<const engine::Engine>(cell->facade(nullptr));
  return cell->engine_facade;
}

std::shared_ptr<Runtime> current_runtime_handle() {
  auto lock = lock_singleton();
  auto& cell = singleton_slot();
  if (!cell || cell->closed->load() || cell->constructing_pid != current_pid()) return nullptr;
  return cell->runtime;
}

void reset_engine() {
  std::shared_ptr<EngineCell> taken;
  {
    auto lock = lock_singleton();
    auto& cell = singleton_slot();
    if (cell) {
      cell->closed->store(true);
      taken = std::move(cell);
      cell.reset();
    }
  }
  if (taken) {
    // The teardown may join the runtime's workers; nobody else waits on it.
    py::gil_scoped_release unlocked;
    taken.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// close, is_closed, engine_handle

namespace {

void close_method(PyEngine& self, bool force) {
  {
    std::unique_lock lock(self.consumers->lock);
    if (!force && !self.consumers->consumers.empty()) {
      std::string names;
      for (const auto& [name, record] : self.consumers->consumers) {
        if (!names.empty()) names += ", ";
        names += name;
      }
      const auto count = self.consumers->consumers.size();
      lock.unlock();
      PyException{PyExc_RuntimeError,
                  fmt::format("close() refused — {} consumer(s) still registered: [{}]. Each adapter must "
                              "deregister_consumer() on teardown, or pass force=True to close anyway.",
                              count, names)}
          .raise();
    }
    self.closed->store(true);
  }
  std::shared_ptr<EngineCell> taken;
  {
    auto lock = lock_singleton();
    auto& cell = singleton_slot();
    if (cell && cell->closed == self.closed) {
      {
        std::lock_guard sweeper(cell->sweeper_lock);
        if (cell->eviction_sweeper) {
          auto join = std::move(*cell->eviction_sweeper).stop();
          cell->eviction_sweeper.reset();
          (void)join;  // not awaited
        }
      }
      {
        std::lock_guard monitor(cell->monitor_lock);
        if (cell->disk_pressure_handle) {
          std::move(*cell->disk_pressure_handle).stop();
          cell->disk_pressure_handle.reset();
        }
      }
      taken = std::move(cell);
      cell.reset();
    }
  }
  // `taken` holds no runtime reference that this handle does not also hold, so dropping it here
  // never joins the runtime.
}

}  // namespace

void add_lifecycle_methods(EngineClass& cls) {
  cls.def("close", &close_method, py::arg("force").noconvert() = false,
          "close($self, force=False)\n--\n\n"
          "Marks the engine closed for every handle, stops its background sweeper and disk-pressure "
          "poll and empties the process-wide slot, so that the next Engine(...) builds a new engine. "
          "Refuses (RuntimeError) while consumers are registered unless force=True. Operations already "
          "running finish; the runtime and pool go with their last reference.");
  cls.def_property_readonly(
      "is_closed", [](const PyEngine& self) { return self.closed->load(); },
      "True once close() or reset_engine() closed the engine this handle belongs to.");
  cls.def(
      "engine_handle",
      [](const PyEngine& self) {
        self.ensure_usable();
        return make_engine_object(self);
      },
      "engine_handle($self)\n--\n\n"
      "A new Engine object sharing this engine's runtime, back end, signers, closed flag and registries.");
}

// Defined with the rest of their members.
void add_constructor(EngineClass& cls);
void add_capsule_methods(EngineClass& cls);
void add_consumer_methods(EngineClass& cls);
void add_control_methods(EngineClass& cls);

py::object& engine_class() {
  static auto* cls = [] {
    py::options options;
    options.disable_function_signatures();
    EngineClass c(class_scope(), "Engine",
                  "Engine(dsn, signing_key_id, scrubber=None, local_key_id=None, local_key_path=None, "
                  "local_pqc_key_id=None, local_pqc_key_path=None, pqc_sweep_on_init=True, "
                  "replication_sweeper_enabled=True, cache_mode=None, max_cache_bytes=None, "
                  "cache_ttl_seconds=None, disk_pressure=None)\n--\n\n"
                  "The persistence engine of this process. The first construction builds the engine (runtime, "
                  "back end with migrations, signers) and pins it process-wide; a later construction with the "
                  "same dsn, signing_key_id, local_key_id and local_pqc_key_id returns a new handle to the same "
                  "engine, another configuration raises EngineConfigMismatch. close() or reset_engine() unpin "
                  "it. An engine is usable only in the process that built it.");
    add_constructor(c);
    add_lifecycle_methods(c);
    add_capsule_methods(c);
    add_consumer_methods(c);
    add_control_methods(c);
    add_engine_methods(c);
    return new py::object(std::move(c));
  }();
  return *cls;
}

py::object make_engine_object(PyEngine handle) {
  py::object cls = engine_class();
  return py::cast(std::move(handle), py::return_value_policy::move);
}

}  // namespace dadur_persist::ffi
