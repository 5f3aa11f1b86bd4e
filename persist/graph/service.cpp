#include "persist/graph/service.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace dadur_persist::graph::service {

std::uint64_t attributes_cap_from(const char* value) {
  if (value == nullptr) return DEFAULT_MAX_ATTRIBUTES_BYTES;
  std::string_view text(value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return DEFAULT_MAX_ATTRIBUTES_BYTES;
  for (char c : text) {
    if (c < '0' || c > '9') return DEFAULT_MAX_ATTRIBUTES_BYTES;
  }
  std::uint64_t cap = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), cap);
  if (ec != std::errc() || end != text.data() + text.size()) return DEFAULT_MAX_ATTRIBUTES_BYTES;
  return cap;
}

std::uint64_t attributes_cap() { return attributes_cap_from(std::getenv(MAX_ATTRIBUTES_ENV)); }

Result<std::string> checked_attribute_text(const json::Value& attributes, bool bulk_import) {
  std::string text = attributes_text(attributes);
  if (!bulk_import) {
    const std::uint64_t cap = attributes_cap();
    if (text.size() > cap) return std::unexpected(Error::attributes_too_large(text.size(), cap));
  }
  return text;
}

Result<void> check_upsert(const GraphNode& node, std::int32_t expected_version) {
  if (expected_version < 0) return std::unexpected(Error::invalid_argument("expected_version must be >= 0"));
  if (node.version < 1) return std::unexpected(Error::invalid_argument("node.version must be >= 1"));
  return {};
}

Result<void> check_traversal(const TraversalConfig& config) {
  if (config.max_depth == 0) return std::unexpected(Error::invalid_argument("max_depth must be >= 1"));
  if (config.max_depth > MAX_KHOP_DEPTH) {
    return std::unexpected(Error::invalid_argument(
        fmt::format("max_depth {} exceeds bound MAX_KHOP_DEPTH={}", config.max_depth, MAX_KHOP_DEPTH)));
  }
  if (config.edge_relationships.empty()) {
    return std::unexpected(Error::invalid_argument("edge_relationships must be non-empty (no wildcard traversal)"));
  }
  if (config.per_level_limit == 0) return std::unexpected(Error::invalid_argument("per_level_limit must be >= 1"));
  return {};
}

Result<GraphScope> required_scope(const NodeFilter& filter) {
  if (!filter.scope) return std::unexpected(Error::invalid_argument("NodeFilter.scope is required (AV-47)"));
  return *filter.scope;
}

Result<void> check_limit(std::int64_t limit) {
  if (limit < 1 || limit > MAX_QUERY_LIMIT) {
    return std::unexpected(Error::invalid_argument(fmt::format("limit must be in [1, 10000], got {}", limit)));
  }
  return {};
}

Result<void> check_cursor(const std::optional<ListCursor>& cursor) {
  if (cursor && cursor->version != CURSOR_VERSION) {
    return std::unexpected(
        Error::invalid_argument(fmt::format("ListCursor version {} unsupported (expected v1)", cursor->version)));
  }
  return {};
}

std::int64_t saturating_i64(std::uint64_t value) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > max ? max : value);
}

std::int64_t khop_row_cap(const TraversalConfig& config) {
  const std::int64_t depth = saturating_i64(config.max_depth);
  const std::int64_t per_level = saturating_i64(config.per_level_limit);
  std::int64_t cap = 0;
  if (__builtin_mul_overflow(depth, per_level, &cap)) return std::numeric_limits<std::int64_t>::max();
  return cap;
}

NodeListPage make_page(std::vector<GraphNode> items, std::int64_t limit) {
  NodeListPage page;
  if (!items.empty() && static_cast<std::int64_t>(items.size()) == limit) {
    const GraphNode& last = items.back();
    page.next_cursor = ListCursor{std::string(CURSOR_VERSION), last.updated_at, last.node_id};
  }
  page.items = std::move(items);
  return page;
}

std::string_view khop_next_node(EdgeDirection direction) {
  switch (direction) {
    case EdgeDirection::Outgoing: return "e.target_node_id";
    case EdgeDirection::Incoming: return "e.source_node_id";
    case EdgeDirection::Both: break;
  }
  return "CASE WHEN e.source_node_id = f.node_id THEN e.target_node_id ELSE e.source_node_id END";
}

void push_either(std::vector<std::string>& clauses, std::vector<std::string> fragments) {
  if (fragments.size() == 1) clauses.push_back(std::move(fragments[0]));
  if (fragments.size() == 2) clauses.push_back(fmt::format("({} OR {})", fragments[0], fragments[1]));
}

Instant truncate_to_micros(const Instant& instant) {
  Instant out = instant;
  out.nanos -= out.nanos % 1000;
  return out;
}

}  // namespace dadur_persist::graph::service
