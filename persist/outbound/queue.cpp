#include "persist/outbound/queue.hpp"

namespace dadur_persist::outbound {

Clock system_clock() {
  return [] { return types::Instant::now(); };
}

}  // namespace dadur_persist::outbound
