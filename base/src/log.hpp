// Structured logging: every event has a target (the component path, e.g.
// "dadur_keyring::storage"), a level, a fixed message and key-value fields.
//
//   dadur_base::log::warn("dadur_keyring::storage", "blob store write failed",
//                         {{"alias", alias}, {"error", e.to_string()}});
//
// Never pass a secret, token, PIN or seed as a field.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace dadur_base::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view to_string(Level level);

struct Field {
  std::string_view key;
  std::string value;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <typename T>
    requires(std::is_arithmetic_v<T> && !std::same_as<T, bool>)
  Field(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
};

using Fields = std::initializer_list<Field>;

// Sets the filter: a default level optionally followed by per-target levels, comma separated,
// e.g. "info", "warn,dadur_persist=debug". A target matches its own name and every path below
// it ("dadur_persist" covers "dadur_persist::store"). Unknown words are ignored.
void set_filter(std::string_view spec);

// Reads the filter from the first set variable among `env_vars` (default "info"), and picks
// colour for terminals unless NO_COLOR is set.
void init_from_env(std::initializer_list<const char*> env_vars = {"DADUR_LOG", "RUST_LOG"});

bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Error, t, m, f); }

// One formatted event, as handed to an observer.
struct Record {
  Level level;
  std::string target;
  std::string message;
  std::string fields;  // "key=value key2=value2"
  std::string span;         // the name of the span the event was written in, or empty
  std::string span_fields;  // the span's fields set so far, formatted like `fields`
};

// A span: a named context whose fields every event written inside it carries. Some fields are
// set when it is created, others are declared empty and recorded as the work goes on. Work that
// moves between threads (a coroutine) carries the span with it and writes through `write_in`,
// so no thread-local state is involved.
//
//   auto span = Span::create(Level::Info, "dadur_edge::edge", "edge.dispatch_inbound",
//                            {{"transport_id", id}}, {"signing_key_id"});
//   span->record({"signing_key_id", key_id});
//   write_in(span.get(), Level::Warn, "dadur_edge::edge", "verify failed", {{"error", text}});
//
// A span whose level is disabled for its target is inert: it keeps no fields and events written
// in it carry none.
class Span {
 public:
  static std::shared_ptr<Span> create(Level level, std::string_view target, std::string_view name, Fields fields,
                                      std::initializer_list<std::string_view> empty_fields = {});

  bool is_enabled() const { return enabled_; }
  const std::string& name() const { return name_; }
  const std::string& target() const { return target_; }

  // Sets a field declared at creation (set or empty); an undeclared key is ignored.
  void record(const Field& field);
  // The value of a field, when declared and set.
  std::optional<std::string> value(std::string_view key) const;
  // The fields set so far, in declaration order, as "key=value ...".
  std::string formatted_fields() const;

  Span(Level level, std::string target, std::string name, bool enabled);

 private:
  Level level_;
  std::string target_;
  std::string name_;
  bool enabled_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::optional<std::string>>> fields_;
};

// Writes an event inside `span` (null: like `write`).
void write_in(const Span* span, Level level, std::string_view target, std::string_view message, Fields fields = {});

// Installs an observer that sees every event that passes the filter (in addition to the
// console); returns a token for remove_observer. Used by tests to check what is logged.
int add_observer(std::function<void(const Record&)> observer);
void remove_observer(int token);

}  // namespace dadur_base::log
