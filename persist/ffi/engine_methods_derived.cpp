// The derived-record methods of `Engine`: signed detection events, the edge's detection events
// and signed calibration bundles, each a thin layer over one operation of the engine's derived
// schema. Records cross as JSON text; the two signed puts verify the signer's hybrid signature
// under its current federation key (and a detection event the fields its signed bytes state)
// before anything is stored.
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/base64.hpp"
#include "base/src/log.hpp"
#include "persist/derived/derived.hpp"
#include "persist/derived/detection_gate.hpp"
#include "persist/engine/detection.hpp"
#include "persist/ffi/engine_methods_aux.hpp"
#include "persist/ffi/engine_methods_blocking.hpp"
#include "persist/ffi/engine_methods_common.hpp"
#include "persist/ffi/errors.hpp"
#include "persist/store/backend.hpp"
#include "persist/store/current_keys.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/verify/hybrid.hpp"

namespace dadur_persist::ffi::methods {

namespace {

namespace json = dadur_base::json;
namespace hybrid = verify::hybrid;
using aux::arg_str;
using derived::types::CalibrationBundle;
using derived::types::DetectionEvent;
using derived::types::EdgeDetectionEvent;
using derived::types::Instant;

// ---- errors ----

// The closed mapping of derived-record errors: the token alone is raised, the display text is
// logged once at WARN ("derived error", fields `error` and `kind`).
PyException derived_err_to_py(const derived::Error& error) {
  using Kind = derived::Error::Kind;
  std::string_view token;
  PyObject* type = PyExc_ValueError;
  switch (error.kind()) {
    case Kind::InvalidArgument: token = "derived_invalid_argument"; break;
    case Kind::Conflict: token = "derived_conflict"; break;
    case Kind::CalibrationVersionNotFound: token = "derived_calibration_version_not_found"; break;
    case Kind::Backend:
      token = "derived_backend";
      type = PyExc_RuntimeError;
      break;
    case Kind::NotImplemented:
      token = "derived_not_implemented";
      type = PyExc_RuntimeError;
      break;
  }
  dadur_base::log::warn(PY_LOG_TARGET, "derived error", {{"error", error.to_string()}, {"kind", std::string(token)}});
  return PyException{type, std::string(token)};
}

// ---- the signature check ----

// The back end behind the dispatch, shared for the current-key directory of a check.
std::shared_ptr<const store::Backend> shared_store(const engine::BackendDispatch& backend) {
  return std::visit([](const auto& held) -> std::shared_ptr<const store::Backend> { return held.backend; },
                    backend.value);
}

// What the check needs of a signed record, copied while the interpreter lock is held.
struct SignedInputs {
  std::vector<std::uint8_t> message;
  std::string key_id;
  std::string ed25519_b64;
  std::string ml_dsa_65_b64;
  std::string_view rejected_message;  // the WARN text of a refusal
};

template <class Record>
SignedInputs signed_inputs(const Record& record, std::string_view rejected_message) {
  return SignedInputs{record.canonical_bytes, record.signing_key_id, dadur_base::base64::encode(record.ed25519_sig),
                      dadur_base::base64::encode(record.ml_dsa_65_sig), rejected_message};
}

// The token of a refusal; none when the record may be stored. Blocks on the key lookup.
std::optional<std::string> check_signature(const engine::BackendDispatch& backend, const SignedInputs& in) {
  const auto directory = store::current_key_directory(shared_store(backend));
  auto verified = hybrid::verify_hybrid_via_directory(directory, in.message, in.key_id, in.ed25519_b64,
                                                      std::string_view(in.ml_dsa_65_b64), hybrid::HybridPolicy::strict(),
                                                      std::nullopt);
  if (!verified) {
    const std::string text = verified.error().to_string();
    const std::string kind(verified.error().kind_code());
    dadur_base::log::warn(PY_LOG_TARGET, in.rejected_message, {{"error", text}, {"kind", kind}});
    return text.find("verify_unknown_key") != std::string::npos ? std::string("verify_unknown_key") : kind;
  }
  if (verified->kind != hybrid::HybridOutcome::Kind::HybridVerified) return std::string("hybrid_verify_strict_required");
  return std::nullopt;
}

// ---- running an operation ----

// A check run on the blocking pool before an operation: the refusal token, or none to go on.
using Gate = std::function<std::optional<std::string>(const engine::BackendDispatch&)>;

Gate signature_gate(SignedInputs inputs) {
  return [inputs = std::move(inputs)](const engine::BackendDispatch& backend) { return check_signature(backend, inputs); };
}

// The outcome of a store operation, or the refusal token of the signature check before it.
template <class T>
struct Outcome {
  std::optional<std::string> refused;
  derived::Result<T> result;
};

// Runs `op` (over the engine's derived schema) on the blocking pool with the interpreter lock
// released, the gate first when one is given. Raises the refusal or the mapped
// error; gives the operation's value.
template <class Op>
auto run(const PyEngine& self, const Gate& gate, Op op) {
  using Value = typename std::invoke_result_t<Op&, const derived::DerivedSchema&>::value_type;
  Outcome<Value> out = block_on_pool(self, [&, backend = self.backend]() -> Outcome<Value> {
    if (gate) {
      if (auto refused = gate(backend)) {
        return Outcome<Value>{std::move(refused), std::unexpected(derived::Error::backend("refused"))};
      }
    }
    return Outcome<Value>{std::nullopt, op(*engine::derived_schema_of(backend))};
  });
  if (out.refused) throw py::value_error(*out.refused);
  if (!out.result) derived_err_to_py(out.result.error()).raise();
  if constexpr (!std::is_void_v<Value>) return std::move(*out.result);
}

// ---- filters ----

// The listing filters as JSON objects: every key optional (null is no condition), other keys
// ignored, a repeated key refused.
struct EventFilterJson {
  std::optional<std::string> trace_id;
  std::optional<std::string> detector;
  std::optional<Instant> since;
};
inline auto json_record(json::Tag<EventFilterJson>) {
  using json::field;
  using F = EventFilterJson;
  return json::record<F>("EventFilterJson", field("trace_id", &F::trace_id), field("detector", &F::detector),
                         field("since", &F::since));
}

struct EdgeEventFilterJson {
  std::optional<std::string> tenant_id;
  std::optional<std::string> peer_key_id;
  std::optional<std::string> event_type;
  std::optional<Instant> recorded_after;
  std::optional<std::uint64_t> limit;
};
inline auto json_record(json::Tag<EdgeEventFilterJson>) {
  using json::field;
  using F = EdgeEventFilterJson;
  return json::record<F>("EdgeEventFilterJson", field("tenant_id", &F::tenant_id),
                         field("peer_key_id", &F::peer_key_id), field("event_type", &F::event_type),
                         field("recorded_after", &F::recorded_after), field("limit", &F::limit));
}

// `filter_json`: str or None (the empty filter); anything else is a TypeError.
std::optional<std::string> filter_text(const py::object& value) { return optional_str(value, "filter_json"); }

// `version`: an int within the signed 32-bit range (TypeError otherwise, OverflowError outside).
std::int32_t arg_version(const py::handle& value) {
  const std::int64_t v = aux::arg_i64(value, "version");
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "argument 'version' does not fit in a signed 32-bit integer");
    throw py::error_already_set();
  }
  return static_cast<std::int32_t>(v);
}

py::object bundle_or_none(const std::optional<CalibrationBundle>& bundle) {
  if (!bundle) return py::none();
  return py::str(json::to_text(*bundle));
}

}  // namespace

void add_derived_methods(EngineClass& cls) {
  cls.def(
      "put_detection_event",
      [](PyEngine& self, py::object event_json) {
        const std::string text = arg_str(event_json, "event_json");
        self.ensure_usable();
        catch_panic([&] {
          auto event = decode_json<DetectionEvent>(text, "DetectionEvent");
          // Both signatures under a key in force, and the fields the signed bytes state.
          Gate gate = [event](const engine::BackendDispatch& backend) {
            return derived::verify_detection_event(store::current_key_directory(shared_store(backend)), event);
          };
          run(self, gate, [event = std::move(event)](const derived::DerivedSchema& schema) {
            return schema.put_detection_event(event);
          });
        });
      },
      py::arg("event_json"),
      "put_detection_event($self, event_json)\n--\n\n"
      "Stores a signed detection event given as JSON after checking its hybrid signature under the signer's "
      "current federation key. A repeat with the same canonical bytes changes nothing; other bytes under the "
      "same detection_id raise ValueError(\"derived_conflict\"). Returns None.");
  cls.def(
      "get_detection_events",
      [](PyEngine& self, py::object filter_json) {
        const auto text = filter_text(filter_json);
        self.ensure_usable();
        return catch_panic([&] {
          derived::types::EventFilter filter;
          if (text) {
            auto f = decode_json<EventFilterJson>(*text, "EventFilter");
            filter = {std::move(f.trace_id), std::move(f.detector), f.since};
          }
          auto events = run(self, Gate{}, [filter = std::move(filter)](const derived::DerivedSchema& schema) {
            return schema.get_detection_events(filter);
          });
          return json::to_text(events);
        });
      },
      py::arg("filter_json"),
      "get_detection_events($self, filter_json)\n--\n\n"
      "Detection events meeting the filter ({\"trace_id\", \"detector\", \"since\"}, each optional; None for "
      "none), newest first, at most 1000, as a JSON array. Events of erased traces are left out.");
  cls.def(
      "put_edge_detection_event",
      [](PyEngine& self, py::object event_json) {
        const std::string text = arg_str(event_json, "event_json");
        self.ensure_usable();
        catch_panic([&] {
          auto event = decode_json<EdgeDetectionEvent>(text, "EdgeDetectionEvent");
          run(self, Gate{}, [event = std::move(event)](const derived::DerivedSchema& schema) {
            return schema.put_edge_detection_event(event);
          });
        });
      },
      py::arg("event_json"),
      "put_edge_detection_event($self, event_json)\n--\n\n"
      "Stores an edge detection event given as JSON, with the signature verdict the edge gives. A repeat with the "
      "same persist_row_hash changes nothing; another hash raises ValueError(\"derived_conflict\"). Returns None.");
  cls.def(
      "get_edge_detection_events",
      [](PyEngine& self, py::object filter_json) {
        const auto text = filter_text(filter_json);
        self.ensure_usable();
        return catch_panic([&] {
          derived::types::EdgeEventFilter filter;
          if (text) {
            auto f = decode_json<EdgeEventFilterJson>(*text, "EdgeEventFilter");
            filter = {std::move(f.tenant_id), std::move(f.peer_key_id), std::move(f.event_type), f.recorded_after,
                      f.limit};
          }
          auto events = run(self, Gate{}, [filter = std::move(filter)](const derived::DerivedSchema& schema) {
            return schema.get_edge_detection_events(filter);
          });
          return json::to_text(events);
        });
      },
      py::arg("filter_json"),
      "get_edge_detection_events($self, filter_json)\n--\n\n"
      "Edge detection events meeting the filter ({\"tenant_id\", \"peer_key_id\", \"event_type\", "
      "\"recorded_after\", \"limit\"}, each optional; None for none), by tenant, time and id, at most `limit` "
      "(1000 without one), as a JSON array.");
  cls.def(
      "put_calibration_bundle",
      [](PyEngine& self, py::object bundle_json) {
        const std::string text = arg_str(bundle_json, "bundle_json");
        self.ensure_usable();
        catch_panic([&] {
          auto bundle = decode_json<CalibrationBundle>(text, "CalibrationBundle");
          auto inputs = signed_inputs(bundle, "put_calibration_bundle: hybrid verify rejected");
          run(self, signature_gate(std::move(inputs)), [bundle = std::move(bundle)](const derived::DerivedSchema& schema) {
            return schema.put_calibration_bundle(bundle);
          });
        });
      },
      py::arg("bundle_json"),
      "put_calibration_bundle($self, bundle_json)\n--\n\n"
      "Stores a signed calibration bundle given as JSON after checking its hybrid signature under the signer's "
      "current federation key; a new bundle marked current takes the mark from the others. A repeat with the same "
      "canonical bytes changes nothing. Returns None.");
  cls.def(
      "get_current_calibration_bundle",
      [](PyEngine& self) {
        self.ensure_usable();
        return catch_panic([&] {
          auto bundle = run(self, Gate{},
                            [](const derived::DerivedSchema& schema) { return schema.get_current_calibration_bundle(); });
          return bundle_or_none(bundle);
        });
      },
      "get_current_calibration_bundle($self)\n--\n\n"
      "The bundle marked current as JSON text, or None when no bundle is.");
  cls.def(
      "get_calibration_bundle_by_version",
      [](PyEngine& self, py::object version) {
        const std::int32_t v = arg_version(version);
        self.ensure_usable();
        return catch_panic([&] {
          auto bundle = run(self, Gate{}, [v](const derived::DerivedSchema& schema) {
            return schema.get_calibration_bundle_by_version(v);
          });
          return bundle_or_none(bundle);
        });
      },
      py::arg("version"),
      "get_calibration_bundle_by_version($self, version)\n--\n\n"
      "The bundle of that ratchet calibration version as JSON text, or None when it is not stored.");
}

}  // namespace dadur_persist::ffi::methods
