// The maintenance methods of `Engine`: the vacuum, the archive of expired substrate rows, the
// audit-chain prune (which removes nothing in this system) and the umbrella run. Each returns
// its report as JSON text.
#include <string>

#include "base/src/rfc3339.hpp"
#include "persist/ffi/engine_methods_aux.hpp"
#include "persist/ffi/engine_methods_common.hpp"
#include "persist/maintenance/service.hpp"

namespace dadur_persist::ffi::methods {

namespace rfc3339 = dadur_base::rfc3339;

namespace {

template <class Run>
py::str run_report(const PyEngine& self, Run&& run) {
  auto report = self.allow_threads([&] { return run(*aux::maintenance_service(self.backend)); });
  if (!report) aux::raise_store_error(report.error());
  return py::str(dadur_base::json::to_text(*report));
}

}  // namespace

void add_maintenance_methods(EngineClass& cls) {
  cls.def(
      "maintenance_vacuum",
      [](PyEngine& self) {
        self.ensure_usable();
        return catch_panic([&] { return run_report(self, [](auto& store) { return store.vacuum_substrate(); }); });
      },
      "maintenance_vacuum($self)\n--\n\n"
      "Vacuums the whole database and refreshes its planner statistics; returns the VacuumReport as JSON.");
  cls.def(
      "maintenance_archive_expired",
      [](PyEngine& self, py::object window_seconds) {
        const auto seconds = aux::arg_opt_u64(window_seconds, "window_seconds");
        self.ensure_usable();
        return catch_panic([&] {
          const maintenance::ArchiveWindow window = seconds ? maintenance::ArchiveWindow::custom(*seconds)
                                                            : maintenance::ArchiveWindow::substrate_default();
          return run_report(self, [&](auto& store) { return store.archive_expired(window); });
        });
      },
      py::arg("window_seconds") = py::none(),
      "maintenance_archive_expired($self, window_seconds=None)\n--\n\n"
      "Deletes expired telemetry, secrets-access-log rows, closed incidents and long-expired federation keys "
      "(None: each module's own cutoff; an integer: one window in seconds for all) and returns the ArchiveReport "
      "as JSON.");
  cls.def(
      "maintenance_prune_audit_chain",
      [](PyEngine& self, py::object tenant, py::object before) {
        const std::string tenant_text = aux::arg_str(tenant, "tenant");
        const std::string before_text = aux::arg_str(before, "before");
        self.ensure_usable();
        return catch_panic([&] {
          if (auto parsed = rfc3339::parse_strict(before_text); !parsed) {
            throw py::value_error("maintenance_prune_audit_chain: `before` must be RFC 3339: " +
                                  std::string(rfc3339::to_string(parsed.error())));
          }
          (void)tenant_text;
          return py::str(dadur_base::json::to_text(maintenance::PruneReport{}));
        });
      },
      py::arg("tenant"), py::arg("before"),
      "maintenance_prune_audit_chain($self, tenant, before)\n--\n\n"
      "The audit-chain prune: it always returns zero removed entries and no new anchor, and changes nothing.");
  cls.def(
      "maintain",
      [](PyEngine& self) {
        self.ensure_usable();
        return catch_panic([&] { return run_report(self, [](auto& store) { return store.maintain(); }); });
      },
      "maintain($self)\n--\n\n"
      "The umbrella run: the vacuum, then the archive with each module's default cutoff; returns the "
      "MaintenanceReport as JSON. The audit-chain prune is not part of it and runs separately on a tenant-scoped "
      "schedule.");
}

void add_auxiliary_store_methods(EngineClass& cls) {
  add_wa_cert_methods(cls);
  add_service_token_revocation_methods(cls);
  add_retention_methods(cls);
  add_maintenance_methods(cls);
}

}  // namespace dadur_persist::ffi::methods
