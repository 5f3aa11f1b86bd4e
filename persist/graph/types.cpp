#include "persist/graph/types.hpp"

#include <array>

#include <fmt/format.h>

#include "base/src/json/write.hpp"

namespace dadur_persist::graph {

namespace {

constexpr std::array<std::string_view, 4> SCOPE_NAMES = {"LOCAL", "IDENTITY", "ENVIRONMENT", "COMMUNITY"};

}  // namespace

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::InvalidArgument: return "invalid argument: " + message_;
    case Kind::AttributesTooLarge: return fmt::format("attributes too large: {} bytes exceeds cap of {}", size_, cap_);
    case Kind::NotAuthorized: return "not authorized: " + message_;
    case Kind::Conflict: return "conflict: " + message_;
    case Kind::NotFound: return "not found: " + message_;
    case Kind::Backend: return "backend: " + message_;
    case Kind::NotImplemented: return "not implemented: " + message_;
    case Kind::Internal: return "internal: " + message_;
  }
  return message_;
}

std::string_view Error::code() const {
  switch (kind_) {
    case Kind::InvalidArgument: return "kavrigraph_invalid_argument";
    case Kind::AttributesTooLarge: return "kavrigraph_attributes_too_large";
    case Kind::NotAuthorized: return "kavrigraph_not_authorized";
    case Kind::Conflict: return "kavrigraph_conflict";
    case Kind::NotFound: return "kavrigraph_not_found";
    case Kind::Backend: return "kavrigraph_backend";
    case Kind::NotImplemented: return "kavrigraph_not_implemented";
    case Kind::Internal: return "kavrigraph_internal";
  }
  return "kavrigraph_internal";
}

std::string_view scope_name(GraphScope scope) { return SCOPE_NAMES[static_cast<std::size_t>(scope)]; }

std::optional<GraphScope> parse_scope(std::string_view text) {
  for (std::size_t i = 0; i < SCOPE_NAMES.size(); ++i) {
    if (SCOPE_NAMES[i] == text) return static_cast<GraphScope>(i);
  }
  return std::nullopt;
}

void AttributesCodec::write(std::string& out, const json::Value& v) {
  json::write_value(out, v, json::WriteOptions{.plain_integers = true});
}

std::string attributes_text(const json::Value& value) {
  return json::to_text(value, json::WriteOptions{.plain_integers = true});
}

}  // namespace dadur_persist::graph
