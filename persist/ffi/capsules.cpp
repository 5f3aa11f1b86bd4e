// The capsules through which other extension modules in the process use the engine's own
// objects, and the executor function table.
#include <atomic>
#include <cstdlib>
#include <exception>

#include "persist/federation/replication/admission.hpp"
#include "persist/ffi/capsules.hpp"
#include "persist/ffi/engine_cell.hpp"
#include "persist/ffi/executor_capsule.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/federation_directory.hpp"

namespace py = pybind11;

namespace dadur_persist::ffi {

namespace executor_capsule {

namespace {

// What `data` designates: the runtime and the count of references the table's users hold.
struct RuntimeRef {
  std::atomic<std::size_t> count{1};
  std::shared_ptr<Runtime> runtime;
};

void release(RuntimeRef* ref) noexcept {
  if (ref->count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete ref;  // shuts the runtime down when last
}

void executor_destructor(PyObject* capsule) noexcept {
  auto* holder = static_cast<ExecutorCapsuleHolder*>(PyCapsule_GetPointer(capsule, EXECUTOR_CAPSULE_NAME));
  if (holder == nullptr) {
    PyErr_Clear();
    return;
  }
  AsyncExecutor* executor = holder->executor;
  delete holder;
  executor->vtable->drop(executor->data);
  delete executor;
}

}  // namespace

void persist_spawn(void* data, TaskOpaque* task) {
  try {
    auto* ref = static_cast<RuntimeRef*>(data);
    ref->count.fetch_add(1, std::memory_order_relaxed);
    std::unique_ptr<TaskOpaque> owned(task);
    ref->runtime->spawn(std::move(owned->task));
    owned.reset();
    release(ref);
  } catch (...) {
    std::terminate();
  }
}

void persist_drop(void* data) {
  try {
    release(static_cast<RuntimeRef*>(data));
  } catch (...) {
    std::terminate();
  }
}

const AsyncExecutorVTable PERSIST_EXECUTOR_VTABLE{ASYNC_EXECUTOR_ABI_VERSION, 0, &persist_spawn, &persist_drop};

PyObject* build_capsule_with_destructor(std::shared_ptr<Runtime> runtime) {
  auto* ref = new RuntimeRef;
  ref->runtime = std::move(runtime);
  auto* executor = new AsyncExecutor{ref, &PERSIST_EXECUTOR_VTABLE};
  auto* holder = new ExecutorCapsuleHolder{executor};
  PyObject* capsule = PyCapsule_New(holder, EXECUTOR_CAPSULE_NAME, &executor_destructor);
  if (capsule == nullptr) {
    delete holder;
    persist_drop(executor->data);
    delete executor;
  }
  return capsule;
}

}  // namespace executor_capsule

namespace {

template <typename Payload>
void payload_destructor(PyObject* capsule) noexcept {
  const char* name = PyCapsule_GetName(capsule);
  auto* payload = static_cast<Payload*>(PyCapsule_GetPointer(capsule, name));
  if (payload == nullptr) {
    PyErr_Clear();
    return;
  }
  delete payload;
}

// A capsule over a heap payload; failure is RariRodivAdude naming the method.
template <typename Payload>
py::object make_capsule(const char* method, const char* name, Payload payload) {
  auto* heap = new Payload(std::move(payload));
  PyObject* capsule = PyCapsule_New(heap, name, &payload_destructor<Payload>);
  if (capsule == nullptr) {
    delete heap;
    py::error_already_set error;
    PyException{rari_rodiv_adude_class(), std::string(method) + ": " + error.what()}.raise();
  }
  return py::reinterpret_steal<py::object>(capsule);
}

std::shared_ptr<const federation::FederationDirectory> directory_of(const engine::BackendDispatch& backend) {
  if (const auto* pg = std::get_if<engine::BackendDispatch::Postgres>(&backend.value)) {
    return std::make_shared<const store::postgres::PostgresFederationDirectory>(pg->backend);
  }
  const auto& sqlite = std::get<engine::BackendDispatch::Sqlite>(backend.value);
  return std::make_shared<const store::sqlite::SqliteFederationDirectory>(sqlite.backend);
}

std::shared_ptr<const federation::replication::admission::AdmissionGate> gate_of(
    const engine::BackendDispatch& backend) {
  if (const auto* pg = backend.postgres()) return pg->admission_gate();
  return backend.sqlite()->admission_gate();
}

}  // namespace

void add_capsule_methods(EngineClass& cls) {
  cls.def(
      "federation_directory_capsule",
      [](const PyEngine& self) {
        return make_capsule("federation_directory_capsule", FEDERATION_DIRECTORY_CAPSULE_NAME,
                            directory_of(self.backend));
      },
      "federation_directory_capsule($self)\n--\n\nThe engine's federation directory as a capsule.");
  cls.def(
      "outbound_queue_capsule",
      [](const PyEngine& self) {
        return make_capsule("outbound_queue_capsule", OUTBOUND_QUEUE_CAPSULE_NAME, self.backend);
      },
      "outbound_queue_capsule($self)\n--\n\nThe engine's back end, for its outbound queue, as a capsule.");
  cls.def(
      "keyring_signer_capsule",
      [](const PyEngine& self) {
        KeyringSignerHandle handle{self.keyring_signer,
                                   self.local_signer ? self.local_signer->pqc_signer() : nullptr,
                                   self.signing_key_id};
        return make_capsule("keyring_signer_capsule", KEYRING_SIGNER_CAPSULE_NAME, std::move(handle));
      },
      "keyring_signer_capsule($self)\n--\n\nThe keyring signer (with the local post-quantum signer, if any) as a "
      "capsule.");
  cls.def(
      "runtime_handle_capsule",
      [](const PyEngine& self) {
        return make_capsule("runtime_handle_capsule", RUNTIME_HANDLE_CAPSULE_NAME, self.runtime);
      },
      "runtime_handle_capsule($self)\n--\n\nDeprecated: use executor_capsule(). The engine's runtime as a capsule.");
  cls.def(
      "executor_capsule",
      [](const PyEngine& self) {
        PyObject* capsule = executor_capsule::build_capsule_with_destructor(self.runtime);
        if (capsule == nullptr) {
          py::error_already_set error;
          PyException{rari_rodiv_adude_class(), std::string("executor_capsule: ") + error.what()}.raise();
        }
        return py::reinterpret_steal<py::object>(capsule);
      },
      "executor_capsule($self)\n--\n\nThe versioned executor function table over the engine's runtime.");
  cls.def(
      "blob_storage_capsule",
      [](const PyEngine& self) { return make_capsule("blob_storage_capsule", BLOB_STORAGE_CAPSULE_NAME, self.backend); },
      "blob_storage_capsule($self)\n--\n\nThe engine's back end, for blob storage, as a capsule.");
  cls.def(
      "local_signer_capsule",
      [](const PyEngine& self) {
        if (!self.local_signer) PyException{PyExc_ValueError, "local_signer_unavailable"}.raise();
        return make_capsule("local_signer_capsule", LOCAL_SIGNER_CAPSULE_NAME, self.local_signer);
      },
      "local_signer_capsule($self)\n--\n\nThe local hybrid signer as a capsule; ValueError "
      "\"local_signer_unavailable\" without one.");
  cls.def(
      "trust_scoring_capsule",
      [](const PyEngine& self) {
        auto gate = gate_of(self.backend);
        if (!gate) PyException{PyExc_ValueError, "trust_scoring_unavailable"}.raise();
        std::shared_ptr<const federation::replication::admission::TrustScoring> scorer = gate->trust_scoring();
        gate.reset();
        return make_capsule("trust_scoring_capsule", TRUST_SCORING_CAPSULE_NAME, std::move(scorer));
      },
      "trust_scoring_capsule($self)\n--\n\nThe trust scorer of the back end's admission gate as a capsule; "
      "ValueError \"trust_scoring_unavailable\" when no gate is installed.");
}

}  // namespace dadur_persist::ffi
