// The retention methods of `Engine`: set, get and list the per-table policies, and run one
// retention pass. The identifier and number checks live in the store, so every caller of the
// store gets them.
#include <string>

#include "base/src/rfc3339.hpp"
#include "persist/ffi/engine_methods_aux.hpp"
#include "persist/ffi/engine_methods_common.hpp"
#include "persist/maintenance/service.hpp"

namespace dadur_persist::ffi::methods {

namespace rfc3339 = dadur_base::rfc3339;

void add_retention_methods(EngineClass& cls) {
  cls.def(
      "set_retention",
      [](PyEngine& self, py::object table_name, py::object min_keep_secs, py::object time_column,
         py::object pressure_trigger_bytes, py::object pressure_target_bytes, py::object interval_secs) {
        const std::string table = aux::arg_str(table_name, "table_name");
        maintenance::RetentionPolicy policy;
        policy.min_keep_secs = aux::arg_u64(min_keep_secs, "min_keep_secs");
        policy.time_column = aux::arg_str(time_column, "time_column");
        policy.pressure_trigger_bytes = aux::arg_opt_u64(pressure_trigger_bytes, "pressure_trigger_bytes");
        policy.pressure_target_bytes = aux::arg_opt_u64(pressure_target_bytes, "pressure_target_bytes");
        policy.interval_secs = aux::arg_u64(interval_secs, "interval_secs");
        self.ensure_usable();
        catch_panic([&] {
          auto written =
              self.allow_threads([&] { return aux::maintenance_service(self.backend)->set_retention(table, policy); });
          if (!written) aux::raise_store_error(written.error());
        });
      },
      py::arg("table_name"), py::arg("min_keep_secs"), py::arg("time_column"), py::arg("pressure_trigger_bytes") = py::none(),
      py::arg("pressure_target_bytes") = py::none(), py::arg("interval_secs") = py::int_(86400),
      "set_retention($self, table_name, min_keep_secs, time_column, pressure_trigger_bytes=None, "
      "pressure_target_bytes=None, interval_secs=86400)\n--\n\n"
      "Sets (upserts) the retention policy of `table_name`. `table_name` and `time_column` are checked as strict "
      "SQL identifiers (snake_case `table` or `schema.table`), because they reach DELETE statements that cannot bind "
      "them; an invalid one raises before any write. Both pressure values None: rows older than the floor are "
      "dropped on every pass; both set: the table is swept only while the database is at least "
      "pressure_trigger_bytes large. Returns None.");
  cls.def(
      "get_retention",
      [](PyEngine& self, py::object table_name) {
        const std::string table = aux::arg_str(table_name, "table_name");
        self.ensure_usable();
        return catch_panic([&]() -> py::object {
          auto policy = self.allow_threads([&] { return aux::maintenance_service(self.backend)->get_retention(table); });
          if (!policy) aux::raise_store_error(policy.error());
          if (!*policy) return py::none();
          return py::str(dadur_base::json::to_text(**policy));
        });
      },
      py::arg("table_name"),
      "get_retention($self, table_name)\n--\n\nThe stored policy of the table as JSON, or None.");
  cls.def(
      "list_retention",
      [](PyEngine& self) {
        self.ensure_usable();
        return catch_panic([&] {
          auto rows = self.allow_threads([&] { return aux::maintenance_service(self.backend)->list_retention(); });
          if (!rows) aux::raise_store_error(rows.error());
          return py::str(dadur_base::json::to_text(*rows));
        });
      },
      "list_retention($self)\n--\n\n"
      "Every stored policy as a JSON array of rows pairing a table name with its policy, ascending by table name.");
  cls.def(
      "run_retention",
      [](PyEngine& self, py::object now) {
        const auto now_text = aux::arg_opt_str(now, "now");
        self.ensure_usable();
        return catch_panic([&] {
          rfc3339::Instant at = rfc3339::Instant::now();
          if (now_text) {
            auto parsed = rfc3339::parse_strict(*now_text);
            if (!parsed) {
              throw py::value_error("run_retention: `now` must be RFC 3339: " +
                                    std::string(rfc3339::to_string(parsed.error())));
            }
            at = parsed->instant;
          }
          auto reports = self.allow_threads([&] { return aux::maintenance_service(self.backend)->run_retention(at); });
          if (!reports) aux::raise_store_error(reports.error());
          return py::str(dadur_base::json::to_text(*reports));
        });
      },
      py::arg("now") = py::none(),
      "run_retention($self, now=None)\n--\n\n"
      "Runs one pressure-gated pass over every stored policy (there is no single-policy variant: the per-table "
      "decision belongs to the pass) and returns its reports as a JSON array. `now` defaults to the current clock; "
      "callers may pass an RFC 3339 instant for deterministic tests.");
}

}  // namespace dadur_persist::ffi::methods
