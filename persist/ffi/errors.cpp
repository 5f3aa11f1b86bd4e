#include "persist/ffi/errors.hpp"

#include <array>
#include <stdexcept>

#include "base/src/log.hpp"
#include "persist/federation/blobs.hpp"
#include "persist/federation/error.hpp"
#include "persist/vuv/error.hpp"
#include "persist/signing/signing.hpp"
#include "persist/witness/types.hpp"

namespace dadur_persist::ffi {

namespace {

// A class object made on first use and kept for the life of the process. Failing to make one
// means the interpreter is out of memory; there is nothing sensible to raise instead.
PyObject* make_class(PyObject*& slot, const char* qualified_name, PyObject* base) {
  if (slot == nullptr) {
    slot = PyErr_NewException(qualified_name, base, nullptr);
    if (slot == nullptr) throw pybind11::error_already_set();
  }
  return slot;
}

PyObject* persist_error_slot = nullptr;
PyObject* not_found_slot = nullptr;
PyObject* conflict_slot = nullptr;
PyObject* transient_slot = nullptr;
PyObject* permanent_slot = nullptr;
PyObject* config_mismatch_slot = nullptr;
PyObject* closed_slot = nullptr;
PyObject* fork_slot = nullptr;
PyObject* adude_slot = nullptr;

// The 22 domains of the store kind table and which suffixes exist for each.
struct KindDomain {
  std::string_view name;
  bool backend;
  bool conflict;
  bool not_found;
};

constexpr std::array<KindDomain, 22> KIND_DOMAINS{{
    {"audit", true, true, true},
    {"tasks", true, true, true},
    {"secrets", true, true, true},
    {"tickets", true, true, true},
    {"wa_cert", true, true, true},
    {"incident", true, true, true},
    {"sequence", true, true, true},
    {"thoughts", true, true, true},
    {"kavrinode", true, true, true},
    {"telemetry", true, false, true},
    {"kavrigraph", true, true, true},
    {"occurrence", true, true, true},
    {"maintenance", true, false, false},
    {"correlations", true, true, true},
    {"scheduled_tasks", true, true, true},
    {"deferral_reports", true, true, true},
    {"legacy_migration", true, true, true},
    {"feedback_mappings", true, true, true},
    {"maintenance_locks", true, true, true},
    {"creation_ceremonies", true, true, true},
    {"continuity_awareness", true, true, true},
    {"service_token_revocation", true, true, true},
}};

constexpr std::string_view PANIC_PREFIX = "internal failure: ";

constexpr std::array<std::string_view, 4> READ_TOKENS{"read_invalid_argument", "read_invalid_cursor", "read_backend",
                                                      "read_scope_refused"};


}  // namespace

PyObject* persist_error_class() { return make_class(persist_error_slot, "dadur_persist.PersistError", PyExc_Exception); }
PyObject* not_found_class() { return make_class(not_found_slot, "dadur_persist.NotFound", persist_error_class()); }
PyObject* conflict_class() { return make_class(conflict_slot, "dadur_persist.Conflict", persist_error_class()); }
PyObject* transient_class() { return make_class(transient_slot, "dadur_persist.Transient", persist_error_class()); }
PyObject* permanent_class() { return make_class(permanent_slot, "dadur_persist.Permanent", persist_error_class()); }
PyObject* engine_config_mismatch_class() {
  return make_class(config_mismatch_slot, "dadur_persist.EngineConfigMismatch", persist_error_class());
}
PyObject* engine_closed_class() { return make_class(closed_slot, "dadur_persist.EngineClosed", persist_error_class()); }
PyObject* engine_used_across_fork_class() {
  return make_class(fork_slot, "dadur_persist.EngineUsedAcrossFork", persist_error_class());
}
PyObject* rari_rodiv_adude_class() { return make_class(adude_slot, "dadur_persist.RariRodivAdude", PyExc_Exception); }

void PyException::restore() const {
  PyErr_SetObject(type, pybind11::str(message).ptr());
}

void PyException::raise() const {
  restore();
  throw pybind11::error_already_set();
}

PyException translate_error_kind(std::string_view kind, std::string message) {
  for (const auto& domain : KIND_DOMAINS) {
    if (kind.size() <= domain.name.size() || !kind.starts_with(domain.name)) continue;
    const std::string_view suffix = kind.substr(domain.name.size());
    if (suffix == "_backend" && domain.backend) return {transient_class(), std::move(message)};
    if (suffix == "_conflict" && domain.conflict) return {conflict_class(), std::move(message)};
    if (suffix == "_not_found" && domain.not_found) return {not_found_class(), std::move(message)};
  }
  return {permanent_class(), std::move(message)};
}

PyException federation_err_to_py(federation::Error error) {
  // The directory's own stable kind code (a witness refusal gives the token of its kind).
  const std::string_view token = error.kind();
  dadur_base::log::warn(PY_LOG_TARGET, "federation error", {{"error", error.to_string()}, {"kind", token}});
  PyObject* type =
      token == "federation_rate_limited" || token == "federation_backend" ? PyExc_RuntimeError : PyExc_ValueError;
  return {type, std::string(token)};
}

PyException read_err_to_py(vuv::Error error) {
  const std::string_view token = READ_TOKENS[static_cast<std::size_t>(error.kind())];
  dadur_base::log::warn(PY_LOG_TARGET, "read error", {{"error", error.to_string()}, {"kind", token}});
  return {token == "read_backend" ? PyExc_RuntimeError : PyExc_ValueError, std::string(token)};
}

PyException blob_err_to_py(federation::blobs::BlobError error) {
  const std::string_view token = error.token();
  dadur_base::log::warn(PY_LOG_TARGET, "blob storage error", {{"error", error.to_string()}, {"kind", token}});
  return {token == "blob_backend" ? PyExc_RuntimeError : PyExc_ValueError, std::string(token)};
}

PyException local_signer_err_to_py(signing::LocalSignerError error) {
  using Kind = signing::LocalSignerError::Kind;
  std::string text = error.to_string();
  dadur_base::log::warn(PY_LOG_TARGET, "local signer error", {{"error", text}});
  // Reading or loading a seed and signing are runtime failures; the rest are configuration.
  const Kind kind = error.kind();
  const bool runtime = kind == Kind::SeedRead || kind == Kind::PqcSeedLoad || kind == Kind::PqcSign ||
                       kind == Kind::ClassicalSign;
  return {runtime ? PyExc_RuntimeError : PyExc_ValueError, std::move(text)};
}

std::string panic_payload_to_string(std::exception_ptr payload) {
  if (!payload) return "(opaque panic payload)";
  try {
    std::rethrow_exception(payload);
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text == nullptr ? std::string("(opaque panic payload)") : std::string(text);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "(opaque panic payload)";
  }
}

PyException panic_to_py(std::exception_ptr payload) {
  std::string text = panic_payload_to_string(std::move(payload));
  dadur_base::log::error(PY_LOG_TARGET, "dadur-persist: internal failure in an Engine method", {{"panic", text}});
  return {rari_rodiv_adude_class(), std::string(PANIC_PREFIX) + text};
}

}  // namespace dadur_persist::ffi
