// A test-only extension module that stands where another extension module of the node stands:
// built apart from the persistence module, with globals of its own, it takes the engine's
// executor capsule from Python and runs work on the engine's runtime through the capsule's
// function table, without the interpreter lock.
//
//   spawn(capsule, count, delay_ms=1)  hands `count` tasks to the executor; each waits on a timer
//                                      of the runtime, then records the thread it finished on
//   wait(count, timeout)               the native thread ids of `count` finished tasks (taken);
//                                      TimeoutError when fewer finish in time
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "persist/ffi/executor_capsule.hpp"

namespace {

namespace py = pybind11;
using dadur_persist::ffi::AsyncExecutor;
using dadur_persist::ffi::ExecutorCapsuleHolder;

// This module's own state; the persistence module never sees it.
std::mutex finished_mutex;
std::condition_variable finished_cv;
std::vector<long> finished_on;

boost::asio::awaitable<void> probe_task(int delay_ms) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, std::chrono::milliseconds(delay_ms));
  co_await timer.async_wait(boost::asio::use_awaitable);
  const long tid = static_cast<long>(::syscall(SYS_gettid));
  {
    std::lock_guard lock(finished_mutex);
    finished_on.push_back(tid);
  }
  finished_cv.notify_all();
}

AsyncExecutor* executor_of(const py::object& capsule) {
  auto* holder = static_cast<ExecutorCapsuleHolder*>(
      PyCapsule_GetPointer(capsule.ptr(), dadur_persist::ffi::EXECUTOR_CAPSULE_NAME));
  if (holder == nullptr) throw py::error_already_set();
  AsyncExecutor* executor = holder->executor;
  if (executor == nullptr || executor->vtable == nullptr) throw py::value_error("executor capsule is empty");
  if (executor->vtable->abi_version != dadur_persist::ffi::ASYNC_EXECUTOR_ABI_VERSION)
    throw py::value_error("executor capsule has another ABI version");
  return executor;
}

void spawn(const py::object& capsule, int count, int delay_ms) {
  if (count < 0 || delay_ms < 0) throw py::value_error("count and delay_ms must not be negative");
  AsyncExecutor* executor = executor_of(capsule);  // the caller's capsule keeps it alive
  py::gil_scoped_release release;
  for (int i = 0; i < count; ++i) {
    executor->vtable->spawn(executor->data, dadur_persist::ffi::make_task_opaque(probe_task(delay_ms)));
  }
}

std::vector<long> wait(std::size_t count, double timeout) {
  std::vector<long> taken;
  bool reached = false;
  {
    py::gil_scoped_release release;
    std::unique_lock lock(finished_mutex);
    reached = finished_cv.wait_for(lock, std::chrono::duration<double>(timeout),
                                   [&] { return finished_on.size() >= count; });
    if (reached) {
      taken.assign(finished_on.begin(), finished_on.begin() + static_cast<std::ptrdiff_t>(count));
      finished_on.erase(finished_on.begin(), finished_on.begin() + static_cast<std::ptrdiff_t>(count));
    } else {
      taken = finished_on;
    }
  }
  if (!reached) {
    PyErr_SetString(PyExc_TimeoutError, ("only " + std::to_string(taken.size()) + " tasks finished").c_str());
    throw py::error_already_set();
  }
  return taken;
}

}  // namespace

PYBIND11_MODULE(dadur_executor_probe, m) {
  m.def("spawn", &spawn, py::arg("capsule"), py::arg("count"), py::arg("delay_ms") = 1);
  m.def("wait", &wait, py::arg("count"), py::arg("timeout"));
}
