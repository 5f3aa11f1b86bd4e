// Helpers shared by link management's source files (not included elsewhere).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "dadezaver-core/src/link/link.hpp"
#include "dadezaver-core/src/node/link_management/link_management.hpp"
#include "dadezaver-core/src/node/node_log.hpp"

namespace dadezaver_core::node::link_management::detail {

inline constexpr std::string_view T = LOG_TARGET;

using node::detail::elapsed;
using node::detail::hx;
using node::detail::sat_add;

inline link::Link* find_link(std::map<link::LinkId, link::Link>& links, const link::LinkId& id) {
  auto it = links.find(id);
  return it == links.end() ? nullptr : &it->second;
}

inline const link::Link* find_link(const std::map<link::LinkId, link::Link>& links, const link::LinkId& id) {
  auto it = links.find(id);
  return it == links.end() ? nullptr : &it->second;
}

inline link::LinkId link_id_of(const packet::Packet& p) { return link::LinkId{p.destination_hash}; }

}  // namespace dadezaver_core::node::link_management::detail
