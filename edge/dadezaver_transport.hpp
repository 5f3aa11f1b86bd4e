// The Dadezaver transport as the edge core sees it: a transport with its own 16-byte
// destination hash and, optionally, the deny-list rule store whose expired rules the edge prunes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/src/rfc3339.hpp"
#include "edge/transport.hpp"

namespace dadur_edge {

// The deny-list rule store.
class BlackholeRules {
 public:
  virtual ~BlackholeRules() = default;
  // Deletes every rule whose `until` is set and earlier than `now`; gives the number deleted, or
  // the store's error text.
  virtual boost::asio::awaitable<std::expected<std::uint64_t, std::string>> blackhole_prune_expired(
      dadur_base::rfc3339::Instant now) = 0;
};

class DadezaverTransport : public Transport {
 public:
  std::string id() const override { return "dadezaver-native"; }
  virtual std::array<std::uint8_t, 16> local_dest_hash() const = 0;
  // The rule store, when the transport holds one.
  virtual std::shared_ptr<BlackholeRules> blackhole_rules() const = 0;
};

}  // namespace dadur_edge
