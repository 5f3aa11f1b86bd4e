// How an occurrence key can be reached on the network: one address per transport kind and
// destination, refreshed by each assertion. Reachability carries no signature and no row hash.
#pragma once

#include <optional>
#include <string>

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "base/src/rfc3339.hpp"

namespace dadur_persist::federation::self_at_login {

struct TransportDestination {
  std::string occurrence_key_id;
  std::string transport_kind;
  std::string destination;
  dadur_base::rfc3339::Instant asserted_at;
  std::optional<dadur_base::rfc3339::Instant> last_seen_at;
  bool operator==(const TransportDestination&) const = default;
};
inline auto json_record(dadur_base::json::Tag<TransportDestination>) {
  using dadur_base::json::field;
  using R = TransportDestination;
  return dadur_base::json::record<R>("TransportDestination", field("occurrence_key_id", &R::occurrence_key_id),
                                     field("transport_kind", &R::transport_kind), field("destination", &R::destination),
                                     field("asserted_at", &R::asserted_at), field("last_seen_at", &R::last_seen_at));
}

}  // namespace dadur_persist::federation::self_at_login
