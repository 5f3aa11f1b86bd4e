// A subscriber's delivery receipt for chunk k of a stream: the record with its JSON form, the
// bytes the subscriber signs, and the check of that signature against the subscriber's current
// key. The store's acceptance gate (a published root at a tree size of at least k, no second
// root for the same slot) runs in the back ends.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/json/fwd.hpp"
#include "dadur-crypto/src/types.hpp"
#include "persist/federation/blobs.hpp"
#include "persist/verify/key_directory.hpp"

namespace dadur_persist::federation::stream_receipt {

using blobs::BlobError;
using blobs::Sha256;

struct DeliveryReceipt {
  std::string stream_id;
  std::string subscriber_key_id;
  std::uint64_t epoch = 0;
  std::uint64_t k = 0;
  Sha256 chunk_root{};
  dadur_crypto::HybridSignature signature;
  bool operator==(const DeliveryReceipt&) const = default;
};

inline constexpr std::string_view RECEIPT_DOMAIN_TAG = "dadur-delivery-receipt/v1";

// The 25-byte tag, u32 LE length + subscriber key id, u32 LE length + stream id, u64 LE epoch,
// the 32-byte root, u64 LE k (lengths of 2^32 - 1 or more written as 2^32 - 1).
dadur_base::Bytes receipt_signing_bytes(std::string_view subscriber_key_id, std::string_view stream_id,
                                        std::uint64_t epoch, const Sha256& chunk_root, std::uint64_t k);

// Verifies the receipt's hybrid signature (Strict: both halves required) against the keys that
// `current_keys` holds for the subscriber (the current-key read: an expired or revoked key is
// none, "verify_unknown_key"). The keys embedded in the signature are ignored. Refusal:
// InvalidArgument "put_delivery_receipt: subscriber signature verification failed for
// key_id={}: {}". Blocks on the directory.
std::expected<void, BlobError> verify_receipt_signature(const verify::key_directory::KeyDirectory& current_keys,
                                                        const DeliveryReceipt& receipt);

// The compact JSON object (keys in field order; the root as 32 integers).
std::string to_json(const DeliveryReceipt& receipt);
// Reads the object form (all six keys, none repeated, others ignored) or the array form.
std::expected<DeliveryReceipt, std::string> receipt_from_json(std::string_view text);
// The listing form: a compact JSON array of receipt objects ("[]" when empty).
std::string receipts_to_json(const std::vector<DeliveryReceipt>& receipts);

}  // namespace dadur_persist::federation::stream_receipt

DADUR_JSON_DECLARE_CODEC(dadur_persist::federation::stream_receipt::DeliveryReceipt)
