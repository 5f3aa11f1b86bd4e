// The consumer registry and the change feed of an engine.
#include "persist/ffi/consumers.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "base/src/debug_quote.hpp"
#include "base/src/json/value.hpp"
#include "base/src/log.hpp"
#include "persist/ffi/engine_cell.hpp"

namespace py = pybind11;

namespace dadur_persist::ffi {

namespace {

constexpr std::array<std::string_view, 5> KNOWN_SUBSTRATES{"zuzadezuz", "zuzadezuz_secrets", "zuzadezuz_derived",
                                                           "kavrigraph", "kavrinode"};

[[noreturn]] void raise(PyObject* type, std::string message) { PyException{type, std::move(message)}.raise(); }

// JSON string literal (the registry's names and substrates are arbitrary text).
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string exception_text(const py::error_already_set& e) {
  py::object type = e.type();
  std::string name = type ? py::str(type.attr("__name__")).cast<std::string>() : "Exception";
  std::string message;
  try {
    message = py::str(e.value()).cast<std::string>();
  } catch (...) {
    message = "<unprintable>";
  }
  return name + ": " + message;
}

void register_consumer(const PyEngine& self, const std::string& name,
                       const std::optional<std::vector<std::string>>& substrates) {
  self.ensure_usable();
  if (name.empty()) raise(PyExc_ValueError, "consumer name must be non-empty");
  if (name.size() > MAX_CONSUMER_NAME_BYTES) {
    raise(PyExc_ValueError, fmt::format("consumer name too long ({} bytes, max {})", name.size(), MAX_CONSUMER_NAME_BYTES));
  }
  std::vector<std::string> list;
  if (substrates) {
    for (const auto& s : *substrates) {
      if (!is_known_substrate(s)) raise(PyExc_ValueError, unknown_substrate_message(s));
    }
    list = *substrates;
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  std::unique_lock lock(self.consumers->lock);
  if (self.closed->load()) {
    lock.unlock();
    raise(engine_closed_class(), "register_consumer on a closed engine");
  }
  auto& map = self.consumers->consumers;
  if (map.contains(name) || map.size() < MAX_CONSUMERS) {
    map[name] = ConsumerRecord{std::move(list), dadur_base::rfc3339::Instant::now()};
    return;
  }
  lock.unlock();
  raise(PyExc_RuntimeError,
        fmt::format("consumer registry full ({}) — a consumer is likely leaking registrations without "
                    "deregister_consumer()",
                    MAX_CONSUMERS));
}

std::string list_consumers(const PyEngine& self) {
  self.ensure_usable();
  std::string out = "{";
  std::lock_guard lock(self.consumers->lock);
  bool first = true;
  for (const auto& [name, record] : self.consumers->consumers) {
    if (!first) out += ',';
    first = false;
    out += json_string(name);
    out += ":{\"registered_at\":";
    out += json_string(dadur_base::rfc3339::format(record.registered_at, dadur_base::rfc3339::Fraction::Auto,
                                                   dadur_base::rfc3339::Zone::PlusZero));
    out += ",\"substrates\":[";
    for (std::size_t i = 0; i < record.substrates.size(); ++i) {
      if (i > 0) out += ',';
      out += json_string(record.substrates[i]);
    }
    out += "]}";
  }
  return out + "}";
}

std::uint64_t subscribe(const PyEngine& self, const std::string& substrate, const py::object& callback) {
  self.ensure_usable();
  if (!is_known_substrate(substrate)) raise(PyExc_ValueError, unknown_substrate_message(substrate));
  if (!PyCallable_Check(callback.ptr())) raise(PyExc_ValueError, "callback must be callable");
  std::unique_lock lock(self.subscriptions->lock);
  auto& table = *self.subscriptions;
  if (table.subscriptions.size() >= MAX_SUBSCRIPTIONS) {
    lock.unlock();
    raise(PyExc_RuntimeError,
          fmt::format("subscription registry full ({}) — a consumer is likely leaking subscriptions without "
                      "unsubscribe()",
                      MAX_SUBSCRIPTIONS));
  }
  const std::uint64_t id = table.next_id++;
  table.subscriptions.emplace(id, Subscription{substrate, callback});
  return id;
}

bool unsubscribe(const PyEngine& self, std::uint64_t id) {
  py::object removed;
  {
    std::lock_guard lock(self.subscriptions->lock);
    auto it = self.subscriptions->subscriptions.find(id);
    if (it == self.subscriptions->subscriptions.end()) return false;
    removed = std::move(it->second.callback);
    self.subscriptions->subscriptions.erase(it);
  }
  return true;  // `removed` drops its reference after the lock is released
}

std::size_t publish_change(const PyEngine& self, const std::string& substrate, const std::string& event_json) {
  self.ensure_usable();
  if (!is_known_substrate(substrate)) raise(PyExc_ValueError, unknown_substrate_message(substrate));
  std::vector<py::object> callbacks;
  {
    std::lock_guard lock(self.subscriptions->lock);
    for (const auto& [id, sub] : self.subscriptions->subscriptions) {
      if (sub.substrate == substrate) callbacks.push_back(sub.callback);
    }
  }
  const py::str s(substrate);
  const py::str event(event_json);
  for (const auto& callback : callbacks) {
    try {
      callback(s, event);
    } catch (py::error_already_set& e) {
      dadur_base::log::warn(PY_LOG_TARGET, "change-feed subscriber callback raised; continuing",
                            {{"substrate", substrate}, {"error", exception_text(e)}});
    }
  }
  return callbacks.size();
}

std::string list_subscriptions(const PyEngine& self) {
  std::vector<std::pair<std::string, std::string>> entries;
  {
    std::lock_guard lock(self.subscriptions->lock);
    for (const auto& [id, sub] : self.subscriptions->subscriptions) entries.emplace_back(std::to_string(id), sub.substrate);
  }
  std::sort(entries.begin(), entries.end());
  std::string out = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    out += json_string(entries[i].first) + ":" + json_string(entries[i].second);
  }
  return out + "}";
}

}  // namespace

bool is_known_substrate(std::string_view substrate) {
  return std::find(KNOWN_SUBSTRATES.begin(), KNOWN_SUBSTRATES.end(), substrate) != KNOWN_SUBSTRATES.end();
}

std::string unknown_substrate_message(std::string_view substrate) {
  std::string known = "[";
  for (std::size_t i = 0; i < KNOWN_SUBSTRATES.size(); ++i) {
    if (i > 0) known += ", ";
    known += dadur_base::debug_quote(KNOWN_SUBSTRATES[i]);
  }
  known += "]";
  return fmt::format("unknown substrate family {} — must be one of {}", dadur_base::debug_quote(substrate), known);
}

SubscriptionTable::~SubscriptionTable() {
  if (subscriptions.empty()) return;
  if (!Py_IsInitialized() || _Py_IsFinalizing()) {
    for (auto& [id, sub] : subscriptions) (void)sub.callback.release();
    return;
  }
  py::gil_scoped_acquire locked;
  subscriptions.clear();
}

void add_consumer_methods(EngineClass& cls) {
  cls.def("register_consumer", &register_consumer, py::arg("name"), py::arg("substrates") = py::none(),
          "register_consumer($self, name, substrates=None)\n--\n\n"
          "Records an in-process adapter attached to this engine and the substrate families it owns. "
          "Re-registering a name refreshes its record.");
  cls.def(
      "deregister_consumer",
      [](const PyEngine& self, const std::string& name) {
        self.ensure_usable();
        std::lock_guard lock(self.consumers->lock);
        return self.consumers->consumers.erase(name) > 0;
      },
      py::arg("name"), "deregister_consumer($self, name)\n--\n\nRemoves a consumer; True when it was registered.");
  cls.def(
      "substrate_owner",
      [](const PyEngine& self, const std::string& substrate) -> std::optional<std::string> {
        self.ensure_usable();
        std::lock_guard lock(self.consumers->lock);
        for (const auto& [name, record] : self.consumers->consumers) {  // ascending by name
          if (std::find(record.substrates.begin(), record.substrates.end(), substrate) != record.substrates.end()) {
            return name;
          }
        }
        return std::nullopt;
      },
      py::arg("substrate"),
      "substrate_owner($self, substrate)\n--\n\nThe first consumer by name that declared the substrate family, or "
      "None. Ownership is advisory.");
  cls.def("list_consumers", &list_consumers,
          "list_consumers($self)\n--\n\nThe registered consumers as JSON: name -> {registered_at, substrates}.");
  cls.def_property_readonly(
      "consumer_count",
      [](const PyEngine& self) {
        std::lock_guard lock(self.consumers->lock);
        return self.consumers->consumers.size();
      },
      "The number of registered consumers.");
  cls.def("subscribe", &subscribe, py::arg("substrate"), py::arg("callback"),
          "subscribe($self, substrate, callback)\n--\n\n"
          "Calls callback(substrate, event_json) on every publish_change to the substrate family; returns the "
          "subscription id.");
  cls.def("unsubscribe", &unsubscribe, py::arg("subscription_id"),
          "unsubscribe($self, subscription_id)\n--\n\nRemoves a subscription; True when it existed.");
  cls.def("publish_change", &publish_change, py::arg("substrate"), py::arg("event_json"),
          "publish_change($self, substrate, event_json)\n--\n\n"
          "Calls every subscriber of the substrate family in subscription order; a raising callback is logged and "
          "skipped. Returns the number of callbacks called.");
  cls.def("list_subscriptions", &list_subscriptions,
          "list_subscriptions($self)\n--\n\nThe live subscriptions as JSON: id -> substrate.");
  cls.def_property_readonly(
      "subscription_count",
      [](const PyEngine& self) {
        std::lock_guard lock(self.subscriptions->lock);
        return self.subscriptions->subscriptions.size();
      },
      "The number of live subscriptions.");
}

}  // namespace dadur_persist::ffi
