// The federation key look-up that the HTTPS listener's admission checks use: the current Ed25519
// key registered for a key id. A key that has expired or been revoked is not current and is
// reported as absent, so it admits nothing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "edge/verify_error.hpp"

namespace boost::asio {
class thread_pool;
}

namespace dadur_persist::store::backend {
class Backend;
}

namespace dadur_edge::transport::http {

using Ed25519Key = std::array<std::uint8_t, 32>;

// Shared between tasks; implementations tolerate concurrent look-ups.
class KeyDirectory {
 public:
  virtual ~KeyDirectory() = default;
  // The current key of `key_id`; none when the directory holds no current key for it.
  virtual boost::asio::awaitable<std::expected<std::optional<Ed25519Key>, verify::VerifyError>> lookup_public_key(
      std::string key_id) const = 0;
};

// The store's current-key read, run on the blocking pool (never on a runtime thread). A store
// failure is a SubstrateUnavailable error whose text is "lookup_public_key: {}".
std::shared_ptr<KeyDirectory> store_key_directory(std::shared_ptr<const dadur_persist::store::backend::Backend> store,
                                                  std::shared_ptr<boost::asio::thread_pool> blocking_pool);

}  // namespace dadur_edge::transport::http
