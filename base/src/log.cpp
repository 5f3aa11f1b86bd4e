#include "base/src/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace dadur_base::log {
namespace {

struct Filter {
  Level default_level = Level::Info;
  std::vector<std::pair<std::string, Level>> targets;  // longest prefix first
};

struct State {
  std::shared_mutex mutex;
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
  std::map<int, std::function<void(const Record&)>> observers;
  int next_token = 1;
  std::atomic<int> min_level{static_cast<int>(Level::Info)};
};

State& state() {
  static State* s = [] {
    auto* st = new State();
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
        std::getenv("NO_COLOR") != nullptr ? spdlog::color_mode::never : spdlog::color_mode::automatic);
    st->logger = std::make_shared<spdlog::logger>("dadur", sink);
    st->logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
    st->logger->set_level(spdlog::level::trace);
    return st;
  }();
  return *s;
}

std::optional<Level> parse_level(std::string_view w) {
  std::string s(w);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (s == "trace") return Level::Trace;
  if (s == "debug") return Level::Debug;
  if (s == "info") return Level::Info;
  if (s == "warn" || s == "warning") return Level::Warn;
  if (s == "error") return Level::Error;
  if (s == "off") return Level::Off;
  return std::nullopt;
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::info;
}

bool target_matches(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

Level level_for(const Filter& f, std::string_view target) {
  for (const auto& [prefix, level] : f.targets)
    if (target_matches(target, prefix)) return level;
  return f.default_level;
}

// Values with spaces, quotes or "=" are quoted so a line stays machine-readable.
void append_field(std::string& out, const Field& f) {
  if (!out.empty()) out += ' ';
  out += f.key;
  out += '=';
  bool plain = !f.value.empty() && std::none_of(f.value.begin(), f.value.end(), [](char c) {
    return c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20;
  });
  if (plain) {
    out += f.value;
    return;
  }
  out += '"';
  for (char c : f.value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += ' ';
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string_view to_string(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "OFF";
}

void set_filter(std::string_view spec) {
  Filter f;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    std::string_view part = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(part)) {
        f.default_level = *l;
      } else {
        f.targets.emplace_back(std::string(part), Level::Trace);  // a bare target enables everything for it
      }
    } else if (auto l = parse_level(part.substr(eq + 1))) {
      f.targets.emplace_back(std::string(part.substr(0, eq)), *l);
    }
  }
  std::stable_sort(f.targets.begin(), f.targets.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  auto& st = state();
  int min = static_cast<int>(f.default_level);
  for (const auto& t : f.targets) min = std::min(min, static_cast<int>(t.second));
  std::unique_lock lock(st.mutex);
  st.filter = std::move(f);
  st.min_level.store(min, std::memory_order_relaxed);
}

void init_from_env(std::initializer_list<const char*> env_vars) {
  for (const char* name : env_vars) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      set_filter(v);
      return;
    }
  }
  set_filter("info");
}

bool enabled(Level level, std::string_view target) {
  auto& st = state();
  if (static_cast<int>(level) < st.min_level.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(st.mutex);
  return static_cast<int>(level) >= static_cast<int>(level_for(st.filter, target));
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  write_in(nullptr, level, target, message, fields);
}

void write_in(const Span* span, Level level, std::string_view target, std::string_view message, Fields fields) {
  if (level == Level::Off || !enabled(level, target)) return;
  std::string rendered;
  for (const auto& f : fields) append_field(rendered, f);
  std::string span_name;
  std::string span_fields;
  if (span != nullptr && span->is_enabled()) {
    span_name = span->name();
    span_fields = span->formatted_fields();
  }
  auto& st = state();
  if (span_name.empty()) {
    st.logger->log(to_spdlog(level), "{}: {}{}{}", target, message, rendered.empty() ? "" : " ", rendered);
  } else {
    st.logger->log(to_spdlog(level), "{}{{{}}}: {}: {}{}{}", span_name, span_fields, target, message,
                   rendered.empty() ? "" : " ", rendered);
  }
  std::shared_lock lock(st.mutex);
  if (!st.observers.empty()) {
    Record r{level, std::string(target), std::string(message), rendered, span_name, span_fields};
    for (const auto& [_, obs] : st.observers) obs(r);
  }
}

Span::Span(Level level, std::string target, std::string name, bool enabled)
    : level_(level), target_(std::move(target)), name_(std::move(name)), enabled_(enabled) {}

std::shared_ptr<Span> Span::create(Level level, std::string_view target, std::string_view name, Fields fields,
                                   std::initializer_list<std::string_view> empty_fields) {
  const bool on = level != Level::Off && enabled(level, target);
  auto span = std::make_shared<Span>(level, std::string(target), std::string(name), on);
  if (on) {
    for (const auto& f : fields) span->fields_.emplace_back(std::string(f.key), f.value);
    for (auto key : empty_fields) span->fields_.emplace_back(std::string(key), std::nullopt);
  }
  return span;
}

void Span::record(const Field& field) {
  if (!enabled_) return;
  std::lock_guard lock(mutex_);
  for (auto& [key, value] : fields_) {
    if (key == field.key) {
      value = field.value;
      return;
    }
  }
}

std::optional<std::string> Span::value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  for (const auto& [k, v] : fields_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string Span::formatted_fields() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& [key, value] : fields_) {
    if (value) append_field(out, Field(key, *value));
  }
  return out;
}

int add_observer(std::function<void(const Record&)> observer) {
  auto& st = state();
  std::unique_lock lock(st.mutex);
  int token = st.next_token++;
  st.observers.emplace(token, std::move(observer));
  return token;
}

void remove_observer(int token) {
  auto& st = state();
  std::unique_lock lock(st.mutex);
  st.observers.erase(token);
}

}  // namespace dadur_base::log
