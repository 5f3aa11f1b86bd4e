// What link management adds to the node engine besides its member functions: the log target,
// the resource strategies of a link, the results of the link operations, and the sizes derived
// from a link's MTU.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "dadezaver-core/src/link/link.hpp"
#include "dadezaver-core/src/node/link_management/receipt_tracker.hpp"
#include "dadezaver-core/src/node/request.hpp"
#include "dadezaver-core/src/resource/incoming.hpp"
#include "dadezaver-core/src/resource/outgoing.hpp"
#include "dadezaver-core/src/resource/resource.hpp"
#include "dadezaver-core/src/transport/transport.hpp"

namespace dadezaver_core::node::link_management {

inline constexpr std::string_view LOG_TARGET = "dadezaver_core::node::link_management";

// How a link answers a resource advertisement (one byte per link, AcceptNone on a new link).
enum class ResourceStrategy : std::uint8_t { AcceptNone = 0, AcceptAll = 1, AcceptByApplication = 2 };

// The most recent resource proofs a link keeps for repeated proof requests.
inline constexpr std::size_t PROOF_CACHE_LIMIT = 16;

// Bytes of link MTU a resource part leaves for data, and the overhead of a link data packet.
inline constexpr std::uint32_t RESOURCE_PART_OVERHEAD = 36;
inline constexpr std::uint32_t LINK_MDU_OVERHEAD = 68;

// floor((mtu - 68) / 16) * 16 - 1; 0 when the MTU leaves no room (below 84).
constexpr std::uint64_t link_mdu(std::uint32_t mtu) {
  if (mtu < LINK_MDU_OVERHEAD + 16) return 0;
  return static_cast<std::uint64_t>((mtu - LINK_MDU_OVERHEAD) / 16) * 16 - 1;
}

// mtu - 36; 0 for an MTU of 36 or less.
constexpr std::uint64_t resource_part_size(std::uint32_t mtu) {
  return mtu > RESOURCE_PART_OVERHEAD ? mtu - RESOURCE_PART_OVERHEAD : 0;
}

struct ConnectOutcome {
  bool sent_on_path = false;
  link::LinkId link_id;
  transport::TickOutput output;
};

struct RequestSent {
  request::RequestId request_id{};
  transport::TickOutput output;
};

struct ResourceSent {
  std::array<std::uint8_t, 32> resource_hash{};
  transport::TickOutput output;
};

}  // namespace dadezaver_core::node::link_management
