#include "persist/maintenance/archive_modules.hpp"

#include <string>

#include "base/src/log.hpp"

namespace dadur_persist::maintenance::archive {

void log_kept_keys(std::uint64_t kept) {
  dadur_base::log::warn("dadur_persist::maintenance", "expired federation keys kept: other rows still reference them",
                        {{"kept", std::to_string(kept)}});
}

}  // namespace dadur_persist::maintenance::archive
