#include "persist/ffi/engine_methods.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "base/src/log.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/ffi/engine_methods_common.hpp"
#include "persist/signing/signing.hpp"

namespace dadur_persist::ffi {

namespace methods {

// The deny list of transport identities (engine_methods_blackhole.cpp) and node goals
// (engine_methods_goals.cpp).
void add_blackhole_methods(EngineClass& cls);
void add_goal_methods(EngineClass& cls);

void raise_batch_error(federation::BatchError error) {
  auto mapped = federation_err_to_py(std::move(error.error));
  py::object type = py::reinterpret_borrow<py::object>(mapped.type);
  py::object instance = type(mapped.message);
  py::list written;
  for (const auto& id : error.written) written.append(id);
  instance.attr("written_ids") = written;
  PyErr_SetObject(mapped.type, instance.ptr());
  throw py::error_already_set();
}

void raise_with_args(PyObject* type, py::tuple args) {
  PyErr_SetObject(type, args.ptr());
  throw py::error_already_set();
}

std::string debug_quote(std::string_view text) { return dadur_base::debug_quote(text); }

std::optional<std::string> optional_str(const py::object& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!py::isinstance<py::str>(value)) throw py::type_error(std::string("argument '") + name + "' must be str or None");
  return value.cast<std::string>();
}

std::optional<std::vector<std::string>> optional_str_list(const py::object& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) || !py::isinstance<py::sequence>(value)) {
    throw py::type_error(std::string("argument '") + name + "' must be a sequence of str");
  }
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!py::isinstance<py::str>(item)) throw py::type_error(std::string("argument '") + name + "' must hold str items");
    out.push_back(item.cast<std::string>());
  }
  return out;
}

void spawn_blocking(std::function<void()> work) {
  boost::asio::post(engine::blocking_pool(), [work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      dadur_base::log::error(LOG_TARGET, "background task failed", {{"error", e.what()}});
    } catch (...) {
      dadur_base::log::error(LOG_TARGET, "background task failed", {{"error", "(opaque panic payload)"}});
    }
  });
}

namespace {

py::dict counts_dict(const engine::pqc::PqcSweepTableCounts& c) {
  py::dict d;
  d["scanned"] = c.scanned;
  d["signed"] = c.signed_rows;
  d["failed"] = c.failed;
  return d;
}

void add_sweep_method(EngineClass& cls) {
  cls.def(
      "run_pqc_sweep",
      [](PyEngine& self, std::int64_t batch_size) -> py::dict {
        self.ensure_usable();
        return catch_panic([&] {
          if (batch_size < 0) throw py::value_error("batch_size must not be negative");
          if (!self.local_signer || !self.local_signer->has_pqc()) {
            throw py::value_error(
                "no local PQC key configured (pass local_pqc_key_id and local_pqc_key_path to the Engine constructor)");
          }
          auto signer = self.local_signer;
          auto backend = self.backend;
          auto report = self.allow_threads([&] { return engine::pqc::run_pqc_sweep_inner(backend, *signer, batch_size); });
          py::dict out;
          out["scanned"] = report.scanned;
          out["signed"] = report.signed_rows;
          out["failed"] = report.failed;
          py::dict by_table;
          by_table["federation_keys"] = counts_dict(report.keys);
          by_table["federation_attestations"] = counts_dict(report.attestations);
          by_table["federation_revocations"] = counts_dict(report.revocations);
          out["by_table"] = by_table;
          return out;
        });
      },
      py::arg("batch_size") = 1000,
      "run_pqc_sweep($self, batch_size=1000)\n--\n\n"
      "Completes up to batch_size of this engine's own hybrid-pending key, attestation and revocation rows "
      "with their ML-DSA-65 half and returns the counts per table.");
}

}  // namespace

}  // namespace methods

void add_engine_methods(EngineClass& cls) {
  methods::add_ingest_methods(cls);
  methods::add_key_methods(cls);
  methods::add_attestation_methods(cls);
  methods::add_ceremony_methods(cls);
  methods::add_peer_methods(cls);
  methods::add_blob_methods(cls);
  methods::add_graph_methods(cls);
  methods::add_sweep_method(cls);
  methods::add_auxiliary_store_methods(cls);
  methods::add_operational_methods(cls);
  methods::add_trust_methods(cls);
  methods::add_blackhole_methods(cls);
  methods::add_goal_methods(cls);
  methods::add_trust_graph_methods(cls);
  methods::add_derived_methods(cls);
  methods::add_outbound_methods(cls);
  methods::add_signing_methods(cls);
  methods::add_hybrid_methods(cls);
  methods::add_trace_read_methods(cls);
  methods::add_analytics_methods(cls);
  methods::add_corpus_methods(cls);
  methods::add_trace_store_methods(cls);
}

void start_pqc_sweep_on_init(const PyEngine& engine, bool pqc_sweep_on_init) {
  if (!pqc_sweep_on_init || !engine.local_signer || !engine.local_signer->has_pqc()) return;
  if (engine.backend.postgres() == nullptr) return;
  auto signer = engine.local_signer;
  auto backend = engine.backend;
  methods::spawn_blocking([signer, backend] {
    auto report = engine::pqc::run_pqc_sweep_inner(backend, *signer, 1000);
    dadur_base::log::info(methods::LOG_TARGET, "dadur-persist v0.3.2: cold-path PQC sweep on init complete",
                          {{"scanned", report.scanned},
                           {"signed", report.signed_rows},
                           {"failed", report.failed},
                           {"keys_signed", report.keys.signed_rows},
                           {"attestations_signed", report.attestations.signed_rows},
                           {"revocations_signed", report.revocations.signed_rows}});
  });
}

}  // namespace dadur_persist::ffi
