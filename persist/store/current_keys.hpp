// The key directory of new signed writes over a back end: its current-key read (keys within their
// validity and not revoked). Records already stored keep the unfiltered lookup.
#pragma once

#include <memory>

#include "persist/federation/key_directory.hpp"
#include "persist/store/backend.hpp"

namespace dadur_persist::store {

federation::CurrentKeyDirectory current_key_directory(std::shared_ptr<const backend::Backend> backend);

}  // namespace dadur_persist::store
