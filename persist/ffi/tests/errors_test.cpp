// The exception classes and the error mapping, in an embedded interpreter: class identity and
// hierarchy as Python sees it, the closed kind table with its near misses, and the panic guard.
#include <gtest/gtest.h>

#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <string>
#include <vector>

#include "base/src/log.hpp"
#include "persist/ffi/errors.hpp"
#include "persist/ffi/module.hpp"
#include "persist/ffi/tests/interpreter.hpp"

namespace {

namespace py = pybind11;
using namespace dadur_persist::ffi;

TEST(PersistExceptions, ClassesAsPythonSeesThem) {
  py::module_ m = py::reinterpret_steal<py::module_>(PyModule_New("probe"));
  register_module(m);
  py::dict ns;
  ns["m"] = m;
  py::exec(R"(
names = ["PersistError", "NotFound", "Conflict", "Transient", "Permanent", "EngineConfigMismatch",
         "EngineClosed", "EngineUsedAcrossFork", "RariRodivAdude"]
classes = [getattr(m, n) for n in names]
result = []
for n, c in zip(names, classes):
    result.append((c.__module__, c.__qualname__, c.__doc__ is None, c.__bases__[0].__name__))
adude_is_persist = issubclass(m.RariRodivAdude, m.PersistError)
not_found_is_persist = issubclass(m.NotFound, m.PersistError)
versions = m.SUPPORTED_SCHEMA_VERSIONS
)",
           ns);
  const auto rows = ns["result"].cast<std::vector<std::tuple<std::string, std::string, bool, std::string>>>();
  const std::vector<std::string> bases{"Exception",  "PersistError", "PersistError", "PersistError", "PersistError",
                                       "PersistError", "PersistError", "PersistError", "Exception"};
  const std::vector<std::string> names{"PersistError", "NotFound",     "Conflict",           "Transient",     "Permanent",
                                       "EngineConfigMismatch", "EngineClosed", "EngineUsedAcrossFork", "RariRodivAdude"};
  ASSERT_EQ(rows.size(), 9u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(std::get<0>(rows[i]), "dadur_persist") << names[i];
    EXPECT_EQ(std::get<1>(rows[i]), names[i]);
    EXPECT_TRUE(std::get<2>(rows[i])) << names[i] << " has a docstring";
    EXPECT_EQ(std::get<3>(rows[i]), bases[i]) << names[i];
  }
  EXPECT_FALSE(ns["adude_is_persist"].cast<bool>());
  EXPECT_TRUE(ns["not_found_is_persist"].cast<bool>());
  EXPECT_EQ(ns["versions"].cast<std::vector<std::string>>(),
            (std::vector<std::string>{"2.7.0", "2.7.9", "2.7.legacy", "3.0.0"}));

  // A second registration hands out the same class objects and a new list.
  py::module_ again = py::reinterpret_steal<py::module_>(PyModule_New("probe2"));
  register_module(again);
  EXPECT_TRUE(again.attr("NotFound").is(m.attr("NotFound")));
  EXPECT_TRUE(again.attr("ScoringFactorStream").is(m.attr("ScoringFactorStream")));
  EXPECT_FALSE(again.attr("SUPPORTED_SCHEMA_VERSIONS").is(m.attr("SUPPORTED_SCHEMA_VERSIONS")));
}

TEST(PersistExceptions, KindTableIsClosed) {
  const std::vector<std::string> domains{"audit",           "tasks",           "secrets",           "tickets",
                                         "wa_cert",         "incident",        "sequence",          "thoughts",
                                         "kavrinode",       "telemetry",       "kavrigraph",        "occurrence",
                                         "maintenance",     "correlations",    "scheduled_tasks",   "deferral_reports",
                                         "legacy_migration", "feedback_mappings", "maintenance_locks", "creation_ceremonies",
                                         "continuity_awareness", "service_token_revocation"};
  int transient = 0, conflict = 0, not_found = 0;
  for (const auto& d : domains) {
    for (const auto& [suffix, cls] : std::vector<std::pair<std::string, PyObject*>>{
             {"_backend", transient_class()}, {"_conflict", conflict_class()}, {"_not_found", not_found_class()}}) {
      const PyException e = translate_error_kind(d + suffix, "the message");
      EXPECT_EQ(e.message, "the message");
      if (e.type == cls) {
        transient += cls == transient_class();
        conflict += cls == conflict_class();
        not_found += cls == not_found_class();
      } else {
        EXPECT_EQ(e.type, permanent_class()) << d + suffix;
      }
    }
  }
  EXPECT_EQ(transient, 22);
  EXPECT_EQ(conflict, 20);
  EXPECT_EQ(not_found, 21);

  struct Case {
    const char* kind;
    PyObject* (*cls)();
  };
  const Case cases[] = {
      {"telemetry_conflict", permanent_class},
      {"maintenance_not_found", permanent_class},
      {"maintenance_backend", transient_class},
      {"maintenance_locks_not_found", not_found_class},
      {"service_token_revocation_not_found", not_found_class},
      {"Audit_backend", permanent_class},
      {"audit_backend ", permanent_class},
      {"audit_BACKEND", permanent_class},
      {"", permanent_class},
      {"_backend", permanent_class},
      {"graph_backend", permanent_class},
      {"kavrigraph_invalid_argument", permanent_class},
      {"kavrigraph_internal", permanent_class},
  };
  for (const auto& c : cases) EXPECT_EQ(translate_error_kind(c.kind, "m").type, c.cls()) << '"' << c.kind << '"';
}

TEST(PersistExceptions, RaisedExceptionCarriesOneTextArgument) {
  py::dict ns;
  try {
    translate_error_kind("wa_cert_conflict", "row exists").raise();
    FAIL() << "raise() returned";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(conflict_class()));
    ns["e"] = e.value();
  }
  py::exec("args = e.args\ntext = str(e)", ns);
  EXPECT_EQ(ns["args"].cast<std::vector<std::string>>(), std::vector<std::string>{"row exists"});
  EXPECT_EQ(ns["text"].cast<std::string>(), "row exists");
}

TEST(PersistExceptions, PanicGuard) {
  std::vector<dadur_base::log::Record> seen;
  const int token = dadur_base::log::add_observer([&](const auto& r) { seen.push_back(r); });

  EXPECT_EQ(catch_panic([] { return 7; }), 7);

  // Ordinary Python exceptions pass unchanged.
  EXPECT_THROW(catch_panic([]() -> int { throw py::value_error("bad"); }), py::value_error);
  try {
    catch_panic([]() -> int { translate_error_kind("audit_not_found", "gone").raise(); });
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(not_found_class()));
  }
  EXPECT_TRUE(seen.empty());

  struct Opaque {};
  const std::vector<std::pair<std::function<int()>, std::string>> panics{
      {[]() -> int { throw std::runtime_error("index out of range"); }, "index out of range"},
      {[]() -> int { throw std::string("owned text"); }, "owned text"},
      {[]() -> int { throw "static text"; }, "static text"},
      {[]() -> int { throw Opaque{}; }, "(opaque panic payload)"},
      {[]() -> int { throw 42; }, "(opaque panic payload)"},
  };
  for (const auto& [work, text] : panics) {
    seen.clear();
    try {
      catch_panic(work);
      ADD_FAILURE() << "no exception for " << text;
    } catch (py::error_already_set& e) {
      EXPECT_TRUE(e.matches(rari_rodiv_adude_class()));
      const std::string message = py::str(e.value());
      EXPECT_TRUE(message.ends_with(": " + text)) << message;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].level, dadur_base::log::Level::Error);
    EXPECT_EQ(seen[0].target, PY_LOG_TARGET);
    EXPECT_TRUE(seen[0].fields.starts_with("panic=")) << seen[0].fields;
    EXPECT_NE(seen[0].fields.find(text), std::string::npos) << seen[0].fields;
  }
  dadur_base::log::remove_observer(token);
}

}  // namespace
