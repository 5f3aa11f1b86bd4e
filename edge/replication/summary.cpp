#include "edge/replication/summary.hpp"

#include <set>

namespace dadur_edge::replication::summary {

std::vector<EnvelopeHash> diff_refs(const std::vector<EnvelopeRef>& local, const std::vector<EnvelopeRef>& remote) {
  std::set<EnvelopeHash> held;
  for (const auto& ref : local) held.insert(ref.envelope_hash);
  std::vector<EnvelopeHash> want;
  for (const auto& ref : remote) {
    if (!held.contains(ref.envelope_hash)) want.push_back(ref.envelope_hash);
  }
  return want;
}

}  // namespace dadur_edge::replication::summary
