// Trace-batch ingest, agent key registration and trace-event pages.
#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/json/write.hpp"
#include "base/src/log.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/ffi/engine_methods_blocking.hpp"
#include "persist/ffi/engine_methods_common.hpp"
#include "persist/ingest/ingest.hpp"
#include "persist/ingest/worker_pool.hpp"
#include "persist/scrub/scrub.hpp"
#include "persist/signing/hardware_adapter.hpp"
#include "persist/signing/signing.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/verify/canonical.hpp"

namespace dadur_persist::ffi::methods {

namespace {

[[noreturn]] void raise_ingest_error(const ingest::IngestError& error) {
  const std::string kind = error.kind();
  const auto detail = error.detail();
  if (detail) {
    dadur_base::log::warn(LOG_TARGET, "ingest rejected",
                          {{"error", error.to_string()}, {"kind", kind}, {"detail", *detail}});
  } else {
    dadur_base::log::warn(LOG_TARGET, "ingest rejected", {{"error", error.to_string()}, {"kind", kind}});
  }
  const bool runtime = std::holds_alternative<ingest::IngestError::Store>(error.value()) ||
                       std::holds_alternative<ingest::IngestError::Sign>(error.value());
  PyObject* type = runtime ? PyExc_RuntimeError : PyExc_ValueError;
  raise_with_args(type, detail ? py::make_tuple(kind, *detail) : py::make_tuple(kind));
}

py::object opt_text(const std::optional<std::string>& v) { return v ? py::object(py::str(*v)) : py::object(py::none()); }

template <class T>
py::object opt_value(const std::optional<T>& v) {
  return v ? py::cast(*v) : py::object(py::none());
}

py::dict event_dict(std::int64_t event_id, const store::TraceEventRow& row) {
  py::dict d;
  d["event_id"] = event_id;
  d["trace_id"] = row.trace_id;
  d["thought_id"] = row.thought_id;
  d["task_id"] = opt_text(row.task_id);
  d["step_point"] = opt_text(row.step_point);
  d["event_type"] = std::string(schema::events::wire_str(row.event_type));
  d["attempt_index"] = row.attempt_index;
  d["ts"] = dadur_base::rfc3339::format(row.ts, dadur_base::rfc3339::Fraction::Auto, dadur_base::rfc3339::Zone::PlusZero);
  d["agent_name"] = opt_text(row.agent_name);
  d["agent_id_hash"] = row.agent_id_hash;
  d["cognitive_state"] = opt_text(row.cognitive_state);
  d["trace_level"] = std::string(schema::envelope::wire_str(row.trace_level));
  std::string payload;
  dadur_base::json::write_object(payload, row.payload);
  d["payload"] = payload;
  d["cost_llm_calls"] = opt_value(row.cost_llm_calls);
  d["cost_tokens"] = opt_value(row.cost_tokens);
  d["cost_usd"] = opt_value(row.cost_usd);
  d["signature"] = row.signature;
  d["signing_key_id"] = row.signing_key_id;
  d["signature_verified"] = row.signature_verified;
  d["schema_version"] = row.schema_version;
  d["pii_scrubbed"] = row.pii_scrubbed;
  d["agent_role"] = opt_text(row.agent_role);
  d["agent_template"] = opt_text(row.agent_template);
  d["deployment_domain"] = opt_text(row.deployment_domain);
  d["deployment_type"] = opt_text(row.deployment_type);
  d["deployment_region"] = opt_text(row.deployment_region);
  d["deployment_trust_mode"] = opt_text(row.deployment_trust_mode);
  return d;
}

}  // namespace

void add_ingest_methods(EngineClass& cls) {
  cls.def(
      "receive_and_persist",
      [](PyEngine& self, py::bytes body, py::object pre_verified_obj) -> py::dict {
        if (!PyBool_Check(pre_verified_obj.ptr())) throw py::type_error("argument 'pre_verified' must be bool");
        const bool pre_verified = pre_verified_obj.ptr() == Py_True;
        self.ensure_usable();
        return catch_panic([&] {
          // A bytes object never changes and `body` holds a reference to it until the call
          // returns, so the pipeline reads its buffer in place with the interpreter lock released.
          char* data = nullptr;
          Py_ssize_t size = 0;
          if (PyBytes_AsStringAndSize(body.ptr(), &data, &size) != 0) throw py::error_already_set();
          const auto bytes = dadur_base::as_bytes(std::string_view(data, static_cast<std::size_t>(size)));
          // The pipeline signs scrub envelopes as the engine's signing key.
          auto signer = select_signer(self, self.signing_key_id);
          auto backend = self.backend;
          auto scrubber = self.scrubber;
          const std::string key_id = self.signing_key_id;
          static const scrub::NullScrubber null_scrubber;
          auto result = self.allow_threads([&] {
            ingest::IngestPipeline pipeline(store_of(backend), verify::canonical::PYTHON_CANON,
                                            scrubber ? *scrubber : static_cast<const scrub::Scrubber&>(null_scrubber),
                                            *signer, key_id);
            pipeline.set_worker_pool(ingest::WorkerPool::from_env());  // DADUR_PERSIST_INGEST_THREADS
            return pre_verified ? pipeline.receive_and_persist_with(bytes, ingest::PreVerified::by_python_host())
                                : pipeline.receive_and_persist_with(bytes);
          });
          if (!result) raise_ingest_error(result.error());
          py::dict d;
          d["envelopes_processed"] = result->envelopes_processed;
          d["trace_events_inserted"] = result->trace_events_inserted;
          d["trace_events_conflicted"] = result->trace_events_conflicted;
          d["trace_llm_calls_inserted"] = result->trace_llm_calls_inserted;
          d["scrubbed_fields"] = result->scrubbed_fields;
          d["signatures_verified"] = result->signatures_verified;
          return d;
        });
      },
      py::arg("body"), py::arg("pre_verified") = py::bool_(false),
      "receive_and_persist($self, body, pre_verified=False)\n--\n\n"
      "Runs one signed trace batch (bytes) through the ingest pipeline and returns its summary.");

  cls.def(
      "register_public_key",
      [](PyEngine& self, std::string signature_key_id, std::string public_key_b64, py::object algorithm_obj,
         py::object description_obj, py::object expires_at_obj, py::object added_by_obj) -> py::dict {
        const auto algorithm = optional_str(algorithm_obj, "algorithm");
        const auto description = optional_str(description_obj, "description");
        const auto expires_at = optional_str(expires_at_obj, "expires_at");
        const auto added_by = optional_str(added_by_obj, "added_by");
        self.ensure_usable();
        return catch_panic([&] {
          const std::string algo = algorithm.value_or("Ed25519");
          if (algo == "Ed25519") {
            auto decoded = dadur_base::base64::decode(public_key_b64);
            if (!decoded || decoded->size() != 32) {
              throw py::value_error(fmt::format("public_key_b64 must be standard base64 of a 32-byte Ed25519 key (got {})",
                                                debug_quote(public_key_b64)));
            }
          }
          std::optional<dadur_base::rfc3339::Instant> expires;
          if (expires_at) {
            auto parsed = dadur_base::rfc3339::parse_relaxed(*expires_at);
            if (!parsed) {
              throw py::value_error(fmt::format("expires_at must be ISO-8601 (got {}): {}", debug_quote(*expires_at),
                                                dadur_base::rfc3339::to_string(parsed.error())));
            }
            expires = parsed->instant;
          }
          auto backend = self.backend;
          auto outcome = self.allow_threads([&] {
            std::optional<std::string_view> desc, added;
            if (description) desc = *description;
            if (added_by) added = *added_by;
            if (const auto* s = backend.sqlite()) {
              return s->register_roriri_public_key(signature_key_id, public_key_b64, algo, desc, expires, added);
            }
            return backend.postgres()->register_roriri_public_key(signature_key_id, public_key_b64, algo, desc, expires,
                                                                   added);
          });
          if (!outcome) raise_runtime("register: " + outcome.error().to_string());
          py::dict d;
          d["status"] = std::string(store::types::status_text(*outcome));
          d["key_id"] = signature_key_id;
          if (const auto* c = std::get_if<store::types::RotationCollision>(&*outcome)) {
            d["existing_key_fingerprint"] = c->existing_key_fingerprint;
          }
          return d;
        });
      },
      py::arg("signature_key_id"), py::arg("public_key_b64"), py::arg("algorithm") = py::none(),
      py::arg("description") = py::none(), py::arg("expires_at") = py::none(), py::arg("added_by") = py::none(),
      "register_public_key($self, signature_key_id, public_key_b64, algorithm=None, description=None, "
      "expires_at=None, added_by=None)\n--\n\n"
      "Records an agent's Ed25519 trace-signing key; returns its status (registered, already_registered or "
      "rotation_collision with the stored key's fingerprint).");

  cls.def(
      "fetch_trace_events_page",
      [](PyEngine& self, std::int64_t after_event_id, std::int64_t limit, py::object agent_obj) -> py::list {
        auto agent_id_hash = optional_str(agent_obj, "agent_id_hash");
        self.ensure_usable();
        return catch_panic([&] {
          // SQLite would read a negative limit as no limit and PostgreSQL refuse it: refused here
          // alike for both.
          if (limit < 0) throw py::value_error(fmt::format("limit must be >= 0, got {}", limit));
          auto backend = self.backend;
          auto page = block_on_pool(self, [backend, after_event_id, limit, agent_id_hash = std::move(agent_id_hash)] {
            std::optional<std::string_view> agent;
            if (agent_id_hash) agent = *agent_id_hash;
            return store_of(backend).fetch_trace_events_page(after_event_id, limit, agent);
          });
          if (!page) raise_runtime(page.error().to_string());
          py::list out;
          for (const auto& [event_id, row] : *page) out.append(event_dict(event_id, row));
          return out;
        });
      },
      py::arg("after_event_id") = 0, py::arg("limit") = 1000, py::arg("agent_id_hash") = py::none(),
      "fetch_trace_events_page($self, after_event_id=0, limit=1000, agent_id_hash=None)\n--\n\n"
      "Up to limit trace-event rows with an event_id above after_event_id, ascending, as dictionaries;\n"
      "only agent_id_hash's rows when it is given. A negative limit is refused.");
}

}  // namespace dadur_persist::ffi::methods
