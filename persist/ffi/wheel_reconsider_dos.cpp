// Python's `ReconsiderDosGuard`: the verification core's reconsideration rate guard behind a
// mutex, so one instance may serve several Python threads. Its state lives only in memory.
#include <mutex>

#include "base/src/debug_quote.hpp"
#include "dadur-verify-core/src/reconsider_dos.hpp"
#include "persist/ffi/module.hpp"
#include "persist/ffi/wheel.hpp"

namespace dadur_persist::ffi::wheel_reconsider_dos {

namespace py = pybind11;
namespace rd = dadur_verify_core::reconsider_dos;

namespace {

struct ReconsiderDosGuard {
  std::mutex lock;
  rd::ReconsiderDosGuard guard;
};

}  // namespace

py::object& guard_class() {
  static auto* cls = [] {
    py::options options;
    options.disable_function_signatures();
    py::class_<ReconsiderDosGuard> c(
        class_scope(), "ReconsiderDosGuard",
        "ReconsiderDosGuard()\n--\n\n"
        "The reconsideration abuse guard of the verification core: per-event rate-limit counters, per-actor "
        "rolling-window budgets and per-(requester, target) harassment cluster scores. Construct one per logical "
        "defence domain (for example one per in-process dispatcher); the inner guard sits behind a mutex taken "
        "on every call, so one instance may be used from several Python threads.");
    c.def(py::init<>(), "__init__(self)\n--\n\n");
    c.def("__repr__", [](const ReconsiderDosGuard&) { return std::string("ReconsiderDosGuard()"); });
    c.def(
        "admit_filing",
        [](ReconsiderDosGuard& self, std::string event_id, std::string requester_id, std::string target_id,
           std::uint64_t now_ms) {
          std::lock_guard hold(self.lock);
          return rd::verdict_json(self.guard.admit_filing(event_id, requester_id, target_id, now_ms));
        },
        py::arg("event_id"), py::arg("requester_id"), py::arg("target_id"), py::arg("now_ms"),
        "admit_filing(self, event_id, requester_id, target_id, now_ms)\n--\n\n"
        "Admits or refuses one reconsideration filing at the caller's time in milliseconds; returns "
        "{\"admitted\":true} or {\"admitted\":false,\"rejection\":{...}} as JSON text.");
    c.def(
        "record_outcome",
        [](ReconsiderDosGuard& self, std::string event_id, std::string requester_id, std::string outcome) {
          const auto parsed = rd::filing_outcome_from_str(outcome);
          if (!parsed) {
            throw py::value_error("outcome must be 'successful', 'rejected', or 'withdrawn', got " +
                                  dadur_base::debug_quote(outcome));
          }
          std::lock_guard hold(self.lock);
          self.guard.record_outcome(event_id, requester_id, *parsed);
        },
        py::arg("event_id"), py::arg("requester_id"), py::arg("outcome"),
        "record_outcome(self, event_id, requester_id, outcome)\n--\n\n"
        "Releases an admitted filing's event slot; \"successful\" also gives the requester's budget unit back.");
    return new py::object(std::move(c));
  }();
  return *cls;
}

}  // namespace dadur_persist::ffi::wheel_reconsider_dos
