// The transport as the node engine holds it: over the engine's clock and storage handles.
#include "dadezaver-core/src/node/services.hpp"
#include "dadezaver-core/src/transport/transport_impl.hpp"

namespace dadezaver_core::transport {

template class Transport<node::ClockHandle, node::StorageHandle>;

}  // namespace dadezaver_core::transport
