#include "edge/replication/bridge.hpp"

#include <algorithm>

#include "base/src/hex.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/record.hpp"
#include "persist/engine/engine.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/federation/types.hpp"
#include "persist/store/async.hpp"

namespace dadur_edge::replication::bridge {

namespace {

namespace json = dadur_base::json;
namespace ft = dadur_persist::federation::types;
using dadur_persist::engine::BackendDispatch;

// One record as the listing needs it.
struct Listed {
  std::string row_hash;
  dadur_base::rfc3339::Instant at;
  std::string envelope;  // the wrapper's compact JSON
};

template <class T>
std::string wrap(std::string_view member, const T& record) {
  std::string out = "{\"";
  out += member;
  out += "\":";
  out += json::to_text(record);
  out += '}';
  return out;
}

template <class T, class At>
void add_all(std::vector<Listed>& out, std::string_view member, const std::vector<T>& records, At at) {
  for (const auto& r : records) out.push_back(Listed{r.persist_row_hash, at(r), wrap(member, r)});
}

// The groups whose membership revocations a member's listing gathers: a group whose own key id is
// the member's, then every family or community the member belongs to (the groups of a failed
// read are left out), each once.
template <class Group, class KeyOf>
std::vector<std::string> groups_of(const std::string& member,
                                   const dadur_persist::federation::Result<std::vector<Group>>& groups, KeyOf key_of) {
  std::vector<std::string> out{member};
  if (groups) {
    for (const auto& group : *groups) {
      auto key = key_of(group);
      if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(std::move(key));
    }
  }
  return out;
}

// The records of one member for a member-driven kind; failures contribute nothing.
std::vector<Listed> read_member(const BackendDispatch& backend, EnvelopeKind kind, const std::string& member) {
  std::vector<Listed> out;
  auto directory = dadur_persist::engine::pqc::directory_of(backend);
  switch (kind) {
    case EnvelopeKind::Key: {
      auto key = directory->lookup_public_key(member);
      if (key && *key) out.push_back(Listed{(*key)->persist_row_hash, (*key)->valid_from, wrap("record", **key)});
      break;
    }
    case EnvelopeKind::Attestation: {
      const auto at = [](const ft::Attestation& a) { return a.asserted_at; };
      if (auto about = directory->list_attestations_for(member)) {
        add_all(out, "attestation", *about, at);
      }
      if (auto issued = directory->list_attestations_by(member)) {
        add_all(out, "attestation", *issued, at);
      }
      break;
    }
    case EnvelopeKind::Revocation:
      if (auto revocations = directory->revocations_for(member)) {
        add_all(out, "revocation", *revocations, [](const ft::Revocation& r) { return r.revoked_at; });
      }
      break;
    case EnvelopeKind::IdentityOccurrence:
      if (auto occurrences = directory->list_identity_occurrences_for(member)) {
        add_all(out, "identity_occurrence", *occurrences, [](const ft::IdentityOccurrence& o) { return o.asserted_at; });
      }
      break;
    case EnvelopeKind::Family:
      if (auto families = directory->list_families_for_member(member)) {
        add_all(out, "family", *families, [](const ft::Family& f) { return f.founded_at; });
      }
      break;
    case EnvelopeKind::Community:
      if (auto communities = directory->list_communities_for_member(member)) {
        add_all(out, "community", *communities, [](const ft::Community& c) { return c.founded_at; });
      }
      break;
    case EnvelopeKind::IdentityOccurrenceRevocation:
      if (auto revocations = directory->list_identity_occurrence_revocations_for(member)) {
        add_all(out, "identity_occurrence_revocation", *revocations,
                [](const ft::IdentityOccurrenceRevocation& r) { return r.revoked_at; });
      }
      break;
    case EnvelopeKind::FamilyMembershipRevocation: {
      const auto at = [](const ft::FamilyMembershipRevocation& r) { return r.removed_at; };
      for (const auto& family : groups_of(member, directory->list_families_for_member(member),
                                          [](const ft::Family& f) { return f.family_key_id; })) {
        if (auto revocations = directory->list_family_membership_revocations_for(family)) {
          add_all(out, "family_membership_revocation", *revocations, at);
        }
      }
      break;
    }
    case EnvelopeKind::CommunityMembershipRevocation: {
      const auto at = [](const ft::CommunityMembershipRevocation& r) { return r.removed_at; };
      for (const auto& community : groups_of(member, directory->list_communities_for_member(member),
                                             [](const ft::Community& c) { return c.community_key_id; })) {
        if (auto revocations = directory->list_community_membership_revocations_for(community)) {
          add_all(out, "community_membership_revocation", *revocations, at);
        }
      }
      break;
    }
    case EnvelopeKind::LocationProof:
      if (auto proofs = directory->list_location_proofs_for(member)) {
        add_all(out, "location_proof", *proofs, [](const ft::LocationProof& p) { return p.asserted_at; });
      }
      break;
    default:
      break;
  }
  return out;
}

// The one record carried by a wrapper {"member": record}.
template <class T>
std::optional<T> unwrap(const std::vector<std::uint8_t>& bytes, std::string_view member) {
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!value) return std::nullopt;
  const auto* object = value->as_object();
  if (object == nullptr || object->size() != 1) return std::nullopt;
  const auto* inner = object->find(member);
  if (inner == nullptr) return std::nullopt;
  auto record = json::from_value<T>(*inner);
  if (!record) return std::nullopt;
  return std::move(*record);
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(F work) {
  co_return co_await dadur_persist::store::run_blocking(dadur_persist::engine::blocking_pool(), std::move(work));
}

// Parses the wrapper {"member": record} and awaits one directory put of the record on the
// blocking pool: true when it was stored.
// (The put is the caller's named local: g++ 12 mishandles temporaries handed to an awaited
// coroutine call.)
template <class T, class Put>
boost::asio::awaitable<bool> apply_put(const BackendDispatch& backend, const std::vector<std::uint8_t>& bytes,
                                       std::string_view member, const Put& put) {
  auto row = unwrap<T>(bytes, member);
  if (!row) co_return false;
  auto work = [&] { return put(*dadur_persist::engine::pqc::directory_of(backend), std::move(*row)); };
  auto stored = co_await blocking(std::move(work));
  co_return stored.has_value();
}

}  // namespace

void BridgeCache::insert(EnvelopeKind kind, const EnvelopeHash& hash, std::vector<std::uint8_t> bytes) {
  Key key{kind, hash};
  if (entries_.contains(key)) return;
  if (entries_.size() >= cache_capacity_ && !insertion_order_.empty()) {
    entries_.erase(insertion_order_.front());
    insertion_order_.pop_front();
  }
  entries_.emplace(key, std::move(bytes));
  insertion_order_.push_back(key);
}

std::optional<std::vector<std::uint8_t>> BridgeCache::get(EnvelopeKind kind, const EnvelopeHash& hash) const {
  auto it = entries_.find(Key{kind, hash});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<EnvelopeHash> decode_hash(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  EnvelopeHash out{};
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::uint64_t seq_millis(std::int64_t unix_seconds, std::uint32_t nanos) {
  const std::int64_t millis = unix_seconds * 1000 + static_cast<std::int64_t>(nanos / 1'000'000);
  return millis > 0 ? static_cast<std::uint64_t>(millis) : 0;
}

std::shared_ptr<FederationDirectoryReplicationBridge> FederationDirectoryReplicationBridge::with_config(
    std::shared_ptr<const dadur_persist::engine::Engine> engine, MemberProvider member_provider,
    std::size_t cache_capacity, std::uint32_t operational_limit) {
  return std::make_shared<FederationDirectoryReplicationBridge>(std::move(engine), std::move(member_provider),
                                                                cache_capacity, operational_limit);
}

boost::asio::awaitable<void> FederationDirectoryReplicationBridge::cache_insert(EnvelopeKind kind, EnvelopeHash hash,
                                                                               std::vector<std::uint8_t> bytes) {
  auto guard = co_await cache_lock_.lock();
  cache_.insert(kind, hash, std::move(bytes));
}

boost::asio::awaitable<std::vector<EnvelopeRef>> FederationDirectoryReplicationBridge::list_envelope_refs(
    EnvelopeKind kind) {
  std::vector<EnvelopeRef> listed_refs;
  if (static_cast<std::uint8_t>(kind) >= 10) {
    // The operational tables have no change listing in this directory yet: nothing to list.
    co_return listed_refs;
  }
  const std::vector<std::string> member_ids = member_provider_ ? member_provider_() : std::vector<std::string>{};
  if (member_ids.empty() || !engine_) co_return listed_refs;
  std::set<EnvelopeHash> seen_hashes;
  const BackendDispatch backend = engine_->backend();
  for (const auto& member : member_ids) {
    auto records = co_await blocking([&] { return read_member(backend, kind, member); });
    for (auto& record : records) {
      auto hash = decode_hash(record.row_hash);
      if (!hash || !seen_hashes.insert(*hash).second) continue;
      std::vector<std::uint8_t> bytes(record.envelope.begin(), record.envelope.end());
      co_await cache_insert(kind, *hash, std::move(bytes));
      listed_refs.push_back(EnvelopeRef{*hash, seq_millis(record.at.unix_seconds, record.at.nanos)});
    }
  }
  co_return listed_refs;
}

boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>
FederationDirectoryReplicationBridge::fetch_envelope_bytes(EnvelopeKind kind, EnvelopeHash hash) {
  auto guard = co_await cache_lock_.lock();
  co_return cache_.get(kind, hash);
}

boost::asio::awaitable<bool> FederationDirectoryReplicationBridge::apply_envelope_bytes(
    EnvelopeKind kind, std::vector<std::uint8_t> bytes) {
  if (!engine_) co_return false;
  const BackendDispatch backend = engine_->backend();
  switch (kind) {
    case EnvelopeKind::Key: {
      // Through the registration gate: the record must verify (strict); the same record again is
      // accepted, another one under the same key id is refused.
      auto record = unwrap<ft::KeyRecord>(bytes, "record");
      if (!record) co_return false;
      auto registered = co_await engine_->register_federation_key(std::move(*record));
      co_return registered.has_value();
    }
    case EnvelopeKind::Attestation: {
      const auto put = [](const auto& d, ft::Attestation r) { return d.put_attestation(std::move(r)); };
      co_return co_await apply_put<ft::Attestation>(backend, bytes, "attestation", put);
    }
    case EnvelopeKind::Revocation: {
      const auto put = [](const auto& d, ft::Revocation r) { return d.put_revocation(std::move(r)); };
      co_return co_await apply_put<ft::Revocation>(backend, bytes, "revocation", put);
    }
    case EnvelopeKind::IdentityOccurrence: {
      const auto put = [](const auto& d, ft::IdentityOccurrence r) { return d.put_identity_occurrence(std::move(r)); };
      co_return co_await apply_put<ft::IdentityOccurrence>(backend, bytes, "identity_occurrence", put);
    }
    case EnvelopeKind::IdentityOccurrenceRevocation: {
      const auto put = [](const auto& d, ft::IdentityOccurrenceRevocation r) {
        return d.put_identity_occurrence_revocation(std::move(r));
      };
      co_return co_await apply_put<ft::IdentityOccurrenceRevocation>(
          backend, bytes, "identity_occurrence_revocation", put);
    }
    case EnvelopeKind::Organization:
    case EnvelopeKind::OrgMembership:
    case EnvelopeKind::PartnerRecord:
      // Without the operational providers the directory cannot admit these; none are supplied.
      co_return false;
    case EnvelopeKind::Family: {
      const auto put = [](const auto& d, ft::Family r) { return d.put_family(std::move(r)); };
      co_return co_await apply_put<ft::Family>(backend, bytes, "family", put);
    }
    case EnvelopeKind::Community: {
      const auto put = [](const auto& d, ft::Community r) { return d.put_community(std::move(r)); };
      co_return co_await apply_put<ft::Community>(backend, bytes, "community", put);
    }
    case EnvelopeKind::FamilyMembershipRevocation: {
      const auto put = [](const auto& d, ft::FamilyMembershipRevocation r) {
        return d.put_family_membership_revocation(std::move(r));
      };
      co_return co_await apply_put<ft::FamilyMembershipRevocation>(backend, bytes, "family_membership_revocation", put);
    }
    case EnvelopeKind::CommunityMembershipRevocation: {
      const auto put = [](const auto& d, ft::CommunityMembershipRevocation r) {
        return d.put_community_membership_revocation(std::move(r));
      };
      co_return co_await apply_put<ft::CommunityMembershipRevocation>(
          backend, bytes, "community_membership_revocation", put);
    }
    case EnvelopeKind::LocationProof: {
      const auto put = [](const auto& d, ft::LocationProof r) { return d.put_location_proof(std::move(r)); };
      co_return co_await apply_put<ft::LocationProof>(backend, bytes, "location_proof", put);
    }
  }
  co_return false;
}

}  // namespace dadur_edge::replication::bridge
