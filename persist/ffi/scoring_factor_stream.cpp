#include "persist/ffi/scoring_factor_stream.hpp"

#include <cstddef>
#include <utility>

#include "persist/ffi/errors.hpp"
#include "persist/ffi/module.hpp"

namespace dadur_persist::ffi {

namespace py = pybind11;

namespace {

struct ScoringFactorStream {
  std::vector<std::string> rows;
  std::string summary;
  // The next row to hand out; only grows, never beyond rows.size().
  std::size_t position = 0;
  // Users of the object: a positive count of shared uses, -1 for the one exclusive use.
  int borrow = 0;
};

[[noreturn]] void raise_runtime(const char* text) {
  PyErr_SetString(PyExc_RuntimeError, text);
  throw py::error_already_set();
}

// One use of the stream, given back when it ends; a conflicting use is refused, never waited for.
class Borrow {
 public:
  static Borrow exclusive(ScoringFactorStream& stream) {
    if (stream.borrow != 0) raise_runtime("Already borrowed");
    stream.borrow = -1;
    return Borrow(stream);
  }
  static Borrow shared(ScoringFactorStream& stream) {
    if (stream.borrow < 0) raise_runtime("Already mutably borrowed");
    ++stream.borrow;
    return Borrow(stream);
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() {
    if (stream_.borrow < 0) {
      stream_.borrow = 0;
    } else {
      --stream_.borrow;
    }
  }

 private:
  explicit Borrow(ScoringFactorStream& stream) : stream_(stream) {}
  ScoringFactorStream& stream_;
};

ScoringFactorStream& stream_of(const py::object& self) { return self.cast<ScoringFactorStream&>(); }

// The stream's entry points: faults become RariRodivAdude, Python exceptions pass unchanged.
void add_stream_methods(py::class_<ScoringFactorStream>& c) {
  c.def(
      "__iter__",
      [](py::object self) {
        return catch_panic([&] {
          auto use = Borrow::shared(stream_of(self));
          return self;
        });
      },
      "__iter__($self, /)\n--\n\nImplement iter(self).");
  c.def(
      "__aiter__",
      [](py::object self) {
        return catch_panic([&] {
          auto use = Borrow::shared(stream_of(self));
          return self;
        });
      },
      "__aiter__($self, /)\n--\n\nReturn an awaitable, that resolves in asynchronous iterator.");
  c.def(
      "__len__",
      [](ScoringFactorStream& stream) {
        return catch_panic([&] {
          auto use = Borrow::shared(stream);
          return stream.rows.size();
        });
      },
      "__len__($self, /)\n--\n\nReturn len(self).");
  c.def(
      "__next__",
      [](ScoringFactorStream& stream) {
        return catch_panic([&] {
          auto use = Borrow::exclusive(stream);
          if (stream.position >= stream.rows.size()) throw py::stop_iteration();
          py::str row(stream.rows[stream.position]);
          ++stream.position;
          return row;
        });
      },
      "__next__($self, /)\n--\n\nImplement next(self).");
  c.def(
      "__anext__",
      [](ScoringFactorStream& stream) {
        return catch_panic([&]() -> py::object {
          auto use = Borrow::exclusive(stream);
          if (stream.position >= stream.rows.size()) {
            PyErr_SetNone(PyExc_StopAsyncIteration);
            throw py::error_already_set();
          }
          // The row is taken before any call into Python: a failing event loop consumes it.
          py::str row(stream.rows[stream.position]);
          ++stream.position;
          py::object asyncio = py::module_::import("asyncio");
          py::object loop = asyncio.attr("get_event_loop")();
          py::object future = loop.attr("create_future")();
          future.attr("set_result")(row);
          return future;
        });
      },
      "__anext__($self, /)\n--\n\nReturn a value or raise StopAsyncIteration.");
  c.def(
      "summary",
      [](ScoringFactorStream& stream) {
        return catch_panic([&] {
          auto use = Borrow::shared(stream);
          return py::str(stream.summary);
        });
      },
      "summary($self)\n--\n\n"
      "The terminal `StreamSummary` JSON of the sweep (\"emitted\", \"skipped\", \"aborted\", \"cache_hit\",\n"
      "\"evaluated_at_unix_ms\"), to be read after the loop completes; the same text at every call, before,\n"
      "during and after iteration.");
}

}  // namespace

py::object& scoring_factor_stream_class() {
  static auto* cls = [] {
    py::options options;
    options.disable_function_signatures();
    py::class_<ScoringFactorStream> c(
        class_scope(), "ScoringFactorStream",
        "The per-agent rows of one scoring-factor sweep, made only by\n"
        "`Engine.aggregate_scoring_factors_stream`: one `ScoringFactorAggregate` JSON string per agent,\n"
        "through `for` or `async for` (both share one read position; `__anext__` returns an already\n"
        "completed future), `len()` the total number of rows and `summary()` the sweep's `StreamSummary`\n"
        "JSON.");
    add_stream_methods(c);
    return new py::object(std::move(c));
  }();
  return *cls;
}

py::object make_scoring_factor_stream(std::vector<std::string> rows, std::string summary) {
  scoring_factor_stream_class();
  return py::cast(ScoringFactorStream{std::move(rows), std::move(summary), 0, 0}, py::return_value_policy::move);
}

}  // namespace dadur_persist::ffi
