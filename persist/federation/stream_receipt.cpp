#include "persist/federation/stream_receipt.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "persist/verify/hybrid.hpp"

namespace dadur_persist::federation::stream_receipt {

namespace json = dadur_base::json;

inline auto json_record(json::Tag<DeliveryReceipt>) {
  using json::field;
  using R = DeliveryReceipt;
  return json::record<R>("DeliveryReceipt", field("stream_id", &R::stream_id),
                         field("subscriber_key_id", &R::subscriber_key_id), field("epoch", &R::epoch),
                         field("k", &R::k), field("chunk_root", &R::chunk_root), field("signature", &R::signature));
}

namespace {

// Writes into a buffer sized up front (appending to a fresh vector trips a false g++ 12 warning).
class Writer {
 public:
  explicit Writer(std::size_t size) : out_(size) {}
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at_++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_[at_++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void raw(const void* data, std::size_t n) {
    if (n > 0) std::memcpy(out_.data() + at_, data, n);
    at_ += n;
  }
  void text(std::string_view t) {
    const std::uint64_t n = t.size();
    constexpr std::uint32_t MAX = std::numeric_limits<std::uint32_t>::max();
    u32(n >= MAX ? MAX : static_cast<std::uint32_t>(n));
    raw(t.data(), t.size());
  }
  dadur_base::Bytes take() { return std::move(out_); }

 private:
  dadur_base::Bytes out_;
  std::size_t at_ = 0;
};

}  // namespace

dadur_base::Bytes receipt_signing_bytes(std::string_view subscriber_key_id, std::string_view stream_id,
                                        std::uint64_t epoch, const Sha256& chunk_root, std::uint64_t k) {
  Writer w(RECEIPT_DOMAIN_TAG.size() + 4 + subscriber_key_id.size() + 4 + stream_id.size() + 8 + 32 + 8);
  w.raw(RECEIPT_DOMAIN_TAG.data(), RECEIPT_DOMAIN_TAG.size());
  w.text(subscriber_key_id);
  w.text(stream_id);
  w.u64(epoch);
  w.raw(chunk_root.data(), chunk_root.size());
  w.u64(k);
  return w.take();
}

std::expected<void, BlobError> verify_receipt_signature(const verify::key_directory::KeyDirectory& current_keys,
                                                        const DeliveryReceipt& receipt) {
  const auto message = receipt_signing_bytes(receipt.subscriber_key_id, receipt.stream_id, receipt.epoch,
                                             receipt.chunk_root, receipt.k);
  const std::string classical = dadur_base::base64::encode(receipt.signature.classical.signature);
  std::optional<std::string> pqc;
  if (receipt.signature.mode != dadur_crypto::SignatureMode::ClassicalOnly) {
    pqc = dadur_base::base64::encode(receipt.signature.pqc.signature);
  }
  std::optional<std::string_view> pqc_view;
  if (pqc) pqc_view = *pqc;
  auto verified = verify::hybrid::verify_hybrid_via_directory(current_keys, message, receipt.subscriber_key_id,
                                                              classical, pqc_view,
                                                              verify::hybrid::HybridPolicy::strict(), std::nullopt);
  if (!verified) {
    return std::unexpected(BlobError::invalid_argument(
        fmt::format("put_delivery_receipt: subscriber signature verification failed for key_id={}: {}",
                    receipt.subscriber_key_id, verified.error().to_string())));
  }
  return {};
}

std::string to_json(const DeliveryReceipt& receipt) { return json::to_text(receipt); }

std::expected<DeliveryReceipt, std::string> receipt_from_json(std::string_view text) {
  auto receipt = json::from_text<DeliveryReceipt>(text);
  if (!receipt) return std::unexpected(receipt.error().to_string());
  return std::move(*receipt);
}

std::string receipts_to_json(const std::vector<DeliveryReceipt>& receipts) {
  std::string out = "[";
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    if (i > 0) out += ',';
    out += to_json(receipts[i]);
  }
  out += ']';
  return out;
}

}  // namespace dadur_persist::federation::stream_receipt

DADUR_JSON_DEFINE_RECORD_CODEC(dadur_persist::federation::stream_receipt::DeliveryReceipt)
