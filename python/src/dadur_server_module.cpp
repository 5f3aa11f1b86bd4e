// dadur_server: the node composition that an agent host embeds. `main()` runs the node (or the
// trace import) from sys.argv; `import_traces(dump_dir)` runs the trace import from a program.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "node/adapter.hpp"
#include "node/lib.hpp"
#include "node/run.hpp"
#include "python/src/core.hpp"

namespace py = pybind11;

namespace {

// The exception of an internal fault or of a second log set-up in one process; like an
// interpreter-level failure it derives from BaseException, so `except Exception` does not hide it.
PyObject* panic_exception() {
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "dadur_server.PanicException", "An internal fault of the node.", PyExc_BaseException, nullptr);
  return type;
}

[[noreturn]] void raise_panic(const std::string& message) {
  PyErr_SetString(panic_exception(), message.c_str());
  throw py::error_already_set();
}

void setup_logging() {
  if (auto ok = dadur_server::init_tracing(); !ok) raise_panic(ok.error());
}

// Runs one computation of the node with the interpreter lock held, as the console entry does.
void block(std::function<boost::asio::awaitable<std::expected<void, dadur_server::NodeError>>()> computation) {
  std::expected<void, dadur_server::NodeError> result;
  try {
    result = dadur_server::block_on(std::move(computation));
  } catch (const std::exception& e) {
    raise_panic(e.what());
  }
  if (!result) {
    PyErr_SetString(PyExc_RuntimeError, result.error().outermost().c_str());
    throw py::error_already_set();
  }
}

void run_import(std::string dump_dir) {
  block([dump_dir]() { return dadur_server::import_traces(dump_dir); });
}

void main_entry() {
  setup_logging();
  py::object argv_object = py::module_::import("sys").attr("argv");
  std::vector<std::string> argv;
  try {
    argv = argv_object.cast<std::vector<std::string>>();
  } catch (const py::cast_error&) {
    throw py::type_error("sys.argv must be a list of str");
  }
  std::vector<std::string> args;
  if (!argv.empty()) args.assign(argv.begin() + 1, argv.end());
  auto command = dadur_server::lib::parse_command_line(args);
  if (!command) {
    PyErr_SetString(PyExc_RuntimeError, command.error().c_str());
    throw py::error_already_set();
  }
  if (const auto* import = std::get_if<dadur_server::lib::ImportTracesArgs>(&*command)) {
    run_import(import->dump_dir);
    return;
  }
  const auto serve = std::get<dadur_server::lib::ServeArgs>(*command);
  auto adapter = std::make_shared<dadur_server::adapter::NoopAdapter>();
  block([serve, adapter]() { return dadur_server::run(serve.home, serve.key_id, adapter); });
}

}  // namespace

PYBIND11_MODULE(dadur_server, m) {
  py::options options;
  options.disable_function_signatures();
  m.def("main", &main_entry,
        "main()\n--\n\nRuns the node from the command line in sys.argv: dadur-server [--home <path>] "
        "[--key-id <name>], or dadur-server import-traces <dump-dir>. Returns once the node has stopped "
        "(SIGINT or SIGTERM).");
  m.def(
      "import_traces",
      [](std::string dump_dir) {
        setup_logging();
        run_import(std::move(dump_dir));
      },
      py::arg("dump_dir"),
      "import_traces(dump_dir)\n--\n\nImports the legacy trace dump in dump_dir into the node of the default "
      "home.");
  dadur_python::register_server(m);
}
