// The executor function table another extension module uses to run asynchronous work on the
// persistence engine's runtime. The records keep their layout across builds; `abi_version`
// changes with any breaking change.
//
//   auto* holder = static_cast<ExecutorCapsuleHolder*>(PyCapsule_GetPointer(cap, EXECUTOR_CAPSULE_NAME));
//   AsyncExecutor* ex = holder->executor;
//   if (ex->vtable->abi_version != ASYNC_EXECUTOR_ABI_VERSION) refuse();
//   ex->vtable->spawn(ex->data, make_task_opaque(do_work()));   // any thread, no interpreter lock
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

struct _object;  // PyObject

namespace dadur_persist::ffi {

class Runtime;

inline constexpr std::uint32_t ASYNC_EXECUTOR_ABI_VERSION = 1;
inline constexpr const char* EXECUTOR_CAPSULE_NAME = "dadur_persist::executor_capsule_v1";

// One unit of work with no result; whoever calls `spawn` hands its ownership over.
struct TaskOpaque {
  boost::asio::awaitable<void> task;
};

inline TaskOpaque* make_task_opaque(boost::asio::awaitable<void> task) { return new TaskOpaque{std::move(task)}; }

extern "C" {

struct AsyncExecutorVTable {
  std::uint32_t abi_version;
  std::uint32_t reserved;  // zero
  void (*spawn)(void* data, TaskOpaque* task);
  void (*drop)(void* data);
};

struct AsyncExecutor {
  void* data;
  const AsyncExecutorVTable* vtable;
};

}  // extern "C"

static_assert(sizeof(AsyncExecutorVTable) == 24);
static_assert(sizeof(AsyncExecutor) == 16);

// The capsule's pointer: its first field is the executor.
struct ExecutorCapsuleHolder {
  AsyncExecutor* executor;
};

namespace executor_capsule {

extern const AsyncExecutorVTable PERSIST_EXECUTOR_VTABLE;

// The executor capsule over one counted reference to `runtime`, which it takes over. Null with
// the Python error set when the capsule cannot be made.
_object* build_capsule_with_destructor(std::shared_ptr<Runtime> runtime);

void persist_spawn(void* data, TaskOpaque* task);
void persist_drop(void* data);

}  // namespace executor_capsule

}  // namespace dadur_persist::ffi
