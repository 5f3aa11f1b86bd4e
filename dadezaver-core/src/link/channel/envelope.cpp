#include "dadezaver-core/src/link/channel/envelope.hpp"

namespace dadezaver_core::link::channel::envelope {

dadur_base::Bytes Envelope::pack() const {
  dadur_base::Bytes out;
  out.reserve(ENVELOPE_HEADER_LEN + data.size());
  const auto len = static_cast<std::uint16_t>(data.size());
  out.push_back(static_cast<std::uint8_t>(msgtype >> 8));
  out.push_back(static_cast<std::uint8_t>(msgtype));
  out.push_back(static_cast<std::uint8_t>(sequence >> 8));
  out.push_back(static_cast<std::uint8_t>(sequence));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace dadezaver_core::link::channel::envelope
