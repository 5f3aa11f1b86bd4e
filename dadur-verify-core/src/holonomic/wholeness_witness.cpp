#include "dadur-verify-core/src/holonomic/wholeness_witness.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>


namespace dadur_verify_core::holonomic::wholeness_witness {

namespace {

constexpr std::string_view EMPTY_ROOT_TEXT = "WW-v1-empty";

std::vector<std::string> sorted_copy(std::span<const std::string> items) {
  std::vector<std::string> out(items.begin(), items.end());
  std::sort(out.begin(), out.end());
  return out;
}

bool namespace_allowed(const std::string& ns) {
  std::string lower = ns;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("anonymous") == std::string::npos && lower.find("self") == std::string::npos;
}

}  // namespace

Hash32 sha256(std::span<const ByteView> parts) { return sha256_concat(parts); }

Bytes WholenessWitness::canonical_preimage() const {
  using preimage::Preimage;
  Preimage p = Preimage::lp(Preimage("WW-PREIMAGE-v1"), peer_id);
  p.u64(epoch_id).raw(merkle_root).u32(leaf_count).u32(static_cast<std::uint32_t>(claim_namespaces.size()));
  for (const auto& ns : sorted_copy(claim_namespaces)) p = Preimage::lp(std::move(p), ns);
  p.u64(observed_at_unix_ms).u16(witness_version);
  return std::move(p).take();
}

Hash32 compute_merkle_root(std::span<const std::string> leaves) {
  if (leaves.empty()) return dadur_verify_core::sha256(EMPTY_ROOT_TEXT);
  std::vector<Hash32> level;
  for (const auto& leaf : sorted_copy(leaves)) level.push_back(dadur_verify_core::sha256(leaf));
  while (level.size() > 1) {
    std::vector<Hash32> next;
    next.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i < level.size(); i += 2) {
      const Hash32& left = level[i];
      const Hash32& right = i + 1 < level.size() ? level[i + 1] : level[i];
      next.push_back(sha256_concat({left, right}));
    }
    level = std::move(next);
  }
  return level.front();
}

std::expected<void, HolonomicError> verify_witness(const WholenessWitness& witness, ByteView message,
                                                   const preimage::BoundSignatureBytes& signature,
                                                   ByteView ed25519_public_key, ByteView ml_dsa_65_public_key,
                                                   std::optional<std::span<const std::string>> leaves) {
  if (witness.claim_namespaces.empty()) return std::unexpected(HolonomicError::refused("ww_namespace"));
  for (const auto& ns : witness.claim_namespaces)
    if (!namespace_allowed(ns)) return std::unexpected(HolonomicError::refused("ww_namespace"));
  if (auto ok = preimage::verify_bound_hybrid(message, signature, ed25519_public_key, ml_dsa_65_public_key); !ok)
    return ok;
  if (leaves && compute_merkle_root(*leaves) != witness.merkle_root)
    return std::unexpected(HolonomicError::refused("ww_root_mismatch"));
  return {};
}

WitnessComparison compare_witnesses(std::span<const WholenessWitness> witnesses) {
  using Key = std::tuple<std::string, std::uint64_t, std::vector<std::string>>;
  std::map<Key, std::set<Hash32>> groups;
  std::set<Hash32> all_roots;
  for (const auto& w : witnesses) {
    std::vector<std::string> set = sorted_copy(w.claim_namespaces);
    set.erase(std::unique(set.begin(), set.end()), set.end());
    groups[Key{w.peer_id, w.epoch_id, std::move(set)}].insert(w.merkle_root);
    all_roots.insert(w.merkle_root);
  }
  WitnessComparison out;
  for (const auto& [key, roots] : groups) {
    const Hash32* previous = nullptr;
    for (const Hash32& root : roots) {
      if (previous)
        out.equivocations.push_back(Equivocation{std::get<0>(key), std::get<2>(key), std::get<1>(key), *previous, root});
      previous = &root;
    }
  }
  if (!out.equivocations.empty()) out.kind = WitnessComparison::Kind::Equivocating;
  else if (all_roots.size() > 1) out.kind = WitnessComparison::Kind::Divergent;
  return out;
}

}  // namespace dadur_verify_core::holonomic::wholeness_witness
