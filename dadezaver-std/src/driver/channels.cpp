// The driver's own channel types: node events to the owner, engine output to the loop.
#include "dadezaver-std/src/driver/driver.hpp"
#include "dadezaver-std/src/interfaces/channel_impl.hpp"

namespace dadezaver_std::interfaces {

template class Sender<driver::NodeEvent>;
template class Receiver<driver::NodeEvent>;
template class Sender<driver::TickOutput>;
template class Receiver<driver::TickOutput>;
template std::optional<std::pair<Sender<driver::NodeEvent>, Receiver<driver::NodeEvent>>> bounded_channel(std::size_t);
template std::optional<std::pair<Sender<driver::TickOutput>, Receiver<driver::TickOutput>>> bounded_channel(
    std::size_t);

}  // namespace dadezaver_std::interfaces
