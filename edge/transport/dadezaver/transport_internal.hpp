// Pieces the transport's source files share (not for other components).
#pragma once

#include <mutex>
#include <optional>

#include "dadezaver-std/src/driver/driver.hpp"
#include "edge/transport/dadezaver/transport.hpp"

namespace dadur_edge::transport::dadezaver {

// The node's event receiver until the listen loop takes it.
struct DadezaverTransport::EventSlot {
  std::mutex mutex;
  std::optional<dadezaver_std::driver::EventReceiver> receiver;
};

}  // namespace dadur_edge::transport::dadezaver
