// Names of packet types and contexts as they appear in log lines.
#pragma once

#include <string_view>

#include "dadezaver-core/src/packet.hpp"

namespace dadezaver_core::transport::detail {

std::string_view packet_type_name(packet::PacketType t);
std::string_view context_name(packet::PacketContext c);

}  // namespace dadezaver_core::transport::detail
