// The engine's error adapters and its process-global accessors, in an embedded interpreter.
#include <gtest/gtest.h>

#include <pybind11/embed.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/src/log.hpp"
#include "persist/federation/error.hpp"
#include "persist/ingest/admission.hpp"
#include "persist/federation/replication/admission.hpp"
#include "persist/ffi/capsules.hpp"
#include "persist/ffi/engine.hpp"
#include "persist/ffi/engine_methods_scoped.hpp"
#include "persist/ffi/errors.hpp"
#include "persist/ffi/executor_capsule.hpp"
#include "persist/ffi/module.hpp"
#include "persist/vuv/error.hpp"
#include "persist/ffi/tests/interpreter.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/witness/types.hpp"

namespace {

namespace py = pybind11;
using namespace dadur_persist;
using namespace dadur_persist::ffi;

// Collects the events of the Python interface's target while alive.
class Events {
 public:
  Events() {
    dadur_base::log::set_filter("warn");
    token_ = dadur_base::log::add_observer([this](const dadur_base::log::Record& r) {
      if (r.target == PY_LOG_TARGET) records_.push_back(r);
    });
  }
  ~Events() { dadur_base::log::remove_observer(token_); }
  std::vector<dadur_base::log::Record> take() { return std::exchange(records_, {}); }

 private:
  int token_;
  std::vector<dadur_base::log::Record> records_;
};

template <std::size_t I>
federation::Error federation_variant() {
  if constexpr (I == 20) {
    return federation::Error(federation::Error::WriteScopeRefused{federation::ScopeRefusalReason::wrong_identity()});
  } else if constexpr (I == 31) {
    return federation::Error(federation::Error::WitnessAdmit{federation::WitnessAdmitError::root_mismatch()});
  } else {
    return federation::Error(federation::Error::Variant(std::in_place_index<I>));
  }
}

template <std::size_t... I>
std::vector<federation::Error> all_federation_variants(std::index_sequence<I...>) {
  return {federation_variant<I>()...};
}

TEST(EngineErrorAdapters, FederationTokensClassesAndOneWarnEach) {
  const auto errors = all_federation_variants(std::make_index_sequence<33>());
  Events events;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const auto& error = errors[i];
    const PyException e = federation_err_to_py(error);
    // The token is the error's own stable kind; only back-end and rate-limit failures are RuntimeError.
    EXPECT_EQ(e.message, std::string(error.kind())) << i;
    const bool runtime = i == 2 || i == 32;
    EXPECT_EQ(e.type, runtime ? PyExc_RuntimeError : PyExc_ValueError) << i;
    const auto logged = events.take();
    ASSERT_EQ(logged.size(), 1u) << i;
    EXPECT_EQ(logged[0].level, dadur_base::log::Level::Warn);
    EXPECT_EQ(logged[0].message, "federation error");
    EXPECT_NE(logged[0].fields.find("kind=" + e.message), std::string::npos) << logged[0].fields;
  }
  EXPECT_EQ(federation_err_to_py(errors[29]).message, "federation_federation_tier_unverified");
  EXPECT_EQ(federation_err_to_py(errors[2]).message, "federation_rate_limited");

  const std::vector<std::pair<federation::WitnessAdmitError, std::string>> witness_cases{
      {federation::WitnessAdmitError::hybrid_required(), "witness_admit_hybrid_required"},
      {federation::WitnessAdmitError::hybrid_verify("x"), "witness_admit_hybrid_verify"},
      {federation::WitnessAdmitError::namespace_invalid(), "witness_admit_namespace_invalid"},
      {federation::WitnessAdmitError::root_mismatch(), "witness_admit_root_mismatch"},
      {federation::WitnessAdmitError::malformed_key("k"), "witness_admit_malformed_key"},
      {federation::WitnessAdmitError::malformed_signature("s"), "witness_admit_malformed_signature"},
      {federation::WitnessAdmitError::unsupported_version(9, 1), "witness_admit_unsupported_version"},
      {federation::WitnessAdmitError::malformed_root(), "witness_admit_malformed_root"},
  };
  for (const auto& [w, token] : witness_cases) {
    const PyException e = federation_err_to_py(federation::Error(federation::Error::WitnessAdmit{w}));
    EXPECT_EQ(e.message, token);
    EXPECT_EQ(e.type, PyExc_ValueError);
  }
}

TEST(EngineErrorAdapters, ReadTokens) {
  Events events;
  const std::vector<std::tuple<vuv::Error, std::string, PyObject*, std::string>> cases{
      {vuv::Error::invalid_argument("detail text"), "read_invalid_argument", PyExc_ValueError, "detail text"},
      {vuv::Error::invalid_cursor("detail text"), "read_invalid_cursor", PyExc_ValueError, "detail text"},
      {vuv::Error::backend("detail text"), "read_backend", PyExc_RuntimeError, "detail text"},
      {vuv::Error::scope_refused(scope::ScopeRefusalReason::invalid_cohort_scope("detail text")),
       "read_scope_refused", PyExc_ValueError, "VUV vocabulary: detail text"},
  };
  for (const auto& [error, token, type, detail] : cases) {
    const PyException e = read_err_to_py(error);
    EXPECT_EQ(e.message, token);
    EXPECT_EQ(e.type, type);
    const auto logged = events.take();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, "read error");
    EXPECT_NE(logged[0].fields.find(detail), std::string::npos);
  }
}

TEST(EngineAccessors, FollowTheSlotAndTheProcess) {
  const auto dir = std::filesystem::temp_directory_path() / ("dadur-ffi-engine-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("DADUR_DATA_DIR", dir.c_str(), 1);

  py::module_ m = py::reinterpret_steal<py::module_>(PyModule_New("probe_engine"));
  register_module(m);
  EXPECT_EQ(current_engine_facade(), nullptr);
  EXPECT_EQ(current_runtime_handle(), nullptr);

  py::object engine = m.attr("Engine")("sqlite::memory:", "node");
  const auto facade = current_engine_facade();
  ASSERT_NE(facade, nullptr);
  EXPECT_EQ(current_engine_facade(), facade);
  auto runtime = current_runtime_handle();
  ASSERT_NE(runtime, nullptr);

  // A task spawned through the executor table runs on the engine's runtime, also after close()
  // and after the Engine object is gone, as long as the capsule keeps the runtime.
  py::object capsule = engine.attr("executor_capsule")();
  engine.attr("close")();
  EXPECT_EQ(current_engine_facade(), nullptr);
  EXPECT_EQ(current_runtime_handle(), nullptr);
  engine = py::none();
  runtime.reset();

  auto* holder = static_cast<ExecutorCapsuleHolder*>(PyCapsule_GetPointer(capsule.ptr(), EXECUTOR_CAPSULE_NAME));
  ASSERT_NE(holder, nullptr);
  AsyncExecutor* ex = holder->executor;
  ASSERT_EQ(ex->vtable->abi_version, 1u);
  std::promise<bool> ran;
  auto fut = ran.get_future();
  auto work = [](std::promise<bool>* p, const Runtime* expect) -> boost::asio::awaitable<void> {
    (void)expect;
    p->set_value(true);
    co_return;
  };
  {
    py::gil_scoped_release unlocked;
    ex->vtable->spawn(ex->data, make_task_opaque(work(&ran, nullptr)));
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_TRUE(fut.get());
  capsule = py::none();  // the last reference: the runtime shuts down here

  m.attr("reset_engine")();
  std::filesystem::remove_all(dir);
}

// A scorer that answers one fixed score.
class FixedScore final : public federation::replication::admission::TrustScoring {
 public:
  std::expected<double, federation::replication::trust_scoring::TrustScoringError> trust_score(
      std::string_view, std::uint8_t) const override {
    return 0.75;
  }
};

TEST(EngineCapsules, TrustScoringCapsuleHandsOutTheInstalledGatesScorer) {
  const auto dir = std::filesystem::temp_directory_path() / ("dadur-ffi-gate-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("DADUR_DATA_DIR", dir.c_str(), 1);
  py::module_ m = py::reinterpret_steal<py::module_>(PyModule_New("probe_gate"));
  register_module(m);
  py::object engine = m.attr("Engine")("sqlite:///" + (dir / "gate.db").string(), "node");

  // No gate installed: the capsule is unavailable.
  try {
    engine.attr("trust_scoring_capsule")();
    FAIL() << "no exception";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_ValueError));
    EXPECT_EQ(std::string(py::str(e.value())), "trust_scoring_unavailable");
  }

  // With a gate in the back end's slot, the capsule carries that gate's scorer.
  const auto& handle = engine.cast<const PyEngine&>();
  auto scorer = std::make_shared<const FixedScore>();
  handle.backend.sqlite()->components().admission_gate.replace(
      std::make_shared<const federation::replication::admission::AdmissionGate>(scorer, 0.5));
  py::object capsule = engine.attr("trust_scoring_capsule")();
  using Payload = std::shared_ptr<const federation::replication::admission::TrustScoring>;
  auto* payload = static_cast<Payload*>(PyCapsule_GetPointer(capsule.ptr(), TRUST_SCORING_CAPSULE_NAME));
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->get(), scorer.get());
  EXPECT_EQ((*payload)->trust_score("k", 0).value_or(0), 0.75);
  // The capsule keeps the scorer alive after the engine is closed and the gate removed.
  engine.attr("close")();
  handle.backend.sqlite()->components().admission_gate.replace(nullptr);
  scorer.reset();
  EXPECT_EQ((*payload)->trust_score("k", 0).value_or(0), 0.75);
  capsule = py::none();
  engine = py::none();
  m.attr("reset_engine")();
  std::filesystem::remove_all(dir);
}

TEST(EngineGuards, InternalFailureInAGuardedMethodIsRariRodivAdude) {
  try {
    catch_panic([]() -> int { throw std::logic_error("invariant broken"); });
    FAIL() << "no exception";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(rari_rodiv_adude_class()));
    EXPECT_NE(std::string(py::str(e.value())).find("invariant broken"), std::string::npos);
  }
}

}  // namespace

namespace {

// Calls `method` of `engine` with `args` on a worker thread of the engine's runtime and gives the
// name of the exception class it raised ("" when it returned).
std::string call_on_runtime_thread(const std::shared_ptr<Runtime>& runtime, py::object& engine, const char* method,
                                   py::tuple args) {
  std::promise<std::string> outcome;
  auto raised = outcome.get_future();
  py::gil_scoped_release unlocked;
  runtime->post([&] {
    py::gil_scoped_acquire locked;
    try {
      engine.attr(method)(*args);
      outcome.set_value("");
    } catch (py::error_already_set& e) {
      outcome.set_value(py::str(e.type().attr("__name__")).cast<std::string>() + ": " +
                        py::str(e.value()).cast<std::string>());
    }
  });
  if (raised.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "hung";
  return raised.get();
}

}  // namespace

TEST(EngineGuards, AMethodCalledOnARuntimeThreadIsRefusedAtOnce) {
  const auto dir = std::filesystem::temp_directory_path() / ("dadur-ffi-runtime-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("DADUR_DATA_DIR", dir.c_str(), 1);
  py::module_ m = py::reinterpret_steal<py::module_>(PyModule_New("probe_runtime_thread"));
  register_module(m);
  py::object engine = m.attr("Engine")("sqlite:///" + (dir / "runtime.db").string(), "node");
  auto runtime = current_runtime_handle();
  ASSERT_NE(runtime, nullptr);

  // The runtime itself refuses a wait from one of its own workers.
  {
    std::promise<bool> refused;
    auto answer = refused.get_future();
    py::gil_scoped_release unlocked;
    runtime->post([&] {
      try {
        runtime->block_on([]() -> Task<void> { co_return; }());
        refused.set_value(false);
      } catch (const std::logic_error&) {
        refused.set_value(true);
      }
    });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(answer.get());
  }
  // Every method that blocks on the runtime raises RariRodivAdude there instead of hanging.
  const std::string prefix = "RariRodivAdude: ";
  const char* window = R"({"since":"2025-01-01T00:00:00Z","until":"2025-01-02T00:00:00Z"})";
  for (auto [method, args] : std::vector<std::pair<const char*, py::tuple>>{
           {"list_trace_summaries", py::make_tuple("{}")},
           {"get_trace_summary", py::make_tuple("t-1", "occ")},
           {"get_trace_detail", py::make_tuple("t-1")},
           // The scoring and drift analytics.
           {"count_traces", py::make_tuple("{}")},
           {"count_overrides", py::make_tuple("{}", "occ")},
           {"count_identity_changes", py::make_tuple("{}")},
           {"hash_chain_gaps", py::make_tuple("a", window, py::none())},
           {"aggregate_audit_chain", py::make_tuple("{}")},
           {"cross_agent_divergence", py::make_tuple("d", window, "idma_k_eff", py::none())},
           {"conscience_override_rates", py::make_tuple("d", window, py::none())},
           {"aggregate_scoring_factors", py::make_tuple("a", window)},
           {"aggregate_scoring_factors_batch", py::make_tuple(R"(["a", "b"])", window)},
           {"aggregate_scoring_factors_stream", py::make_tuple(R"(["a"])", window, window, "occ")},
           {"temporal_drift", py::make_tuple("a", window, window, py::none())},
       }) {
    const std::string raised = call_on_runtime_thread(runtime, engine, method, args);
    EXPECT_EQ(raised.substr(0, prefix.size()), prefix) << method << ": " << raised;
    EXPECT_NE(raised.find("runtime"), std::string::npos) << raised;
  }
  // The same calls from this thread work.
  EXPECT_EQ(py::str(engine.attr("list_trace_summaries")("{}")).cast<std::string>(), R"({"items":[],"next_cursor":null})");

  runtime.reset();
  engine.attr("close")();
  engine = py::none();
  m.attr("reset_engine")();
  std::filesystem::remove_all(dir);
}

TEST(EngineGuards, APanicInsideAScopedReadIsRariRodivAdude) {
  const auto dir = std::filesystem::temp_directory_path() / ("dadur-ffi-panic-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("DADUR_DATA_DIR", dir.c_str(), 1);
  py::module_ m = py::reinterpret_steal<py::module_>(PyModule_New("probe_scoped_panic"));
  register_module(m);
  py::object engine = m.attr("Engine")("sqlite:///" + (dir / "panic.db").string(), "node");
  const auto& handle = engine.cast<const PyEngine&>();
  Events events;
  // The operation fails on the blocking pool, the lock released; the lock is held again when
  // the guard raises.
  for (std::optional<std::string> caller : {std::optional<std::string>(), std::optional<std::string>("occ")}) {
    try {
      catch_panic([&] {
        return methods::scoped_read_json(handle, caller, "TraceListPage",
                                         [](const vuv::ReadEngine&, vuv::CallerScope) -> vuv::ReadResult<vuv::TraceListPage> {
                                           throw std::runtime_error("forced inside the read");
                                         });
      });
      FAIL() << "no exception";
    } catch (py::error_already_set& e) {
      EXPECT_TRUE(PyGILState_Check());
      EXPECT_TRUE(e.matches(rari_rodiv_adude_class()));
      EXPECT_NE(std::string(py::str(e.value())).find("forced inside the read"), std::string::npos);
    }
  }
  bool logged = false;
  for (const auto& r : events.take()) logged = logged || r.level == dadur_base::log::Level::Error;
  EXPECT_TRUE(logged);
  engine.attr("close")();
  engine = py::none();
  m.attr("reset_engine")();
  std::filesystem::remove_all(dir);
}
