#include "persist/engine/blobs.hpp"

#include <fmt/format.h>

#include "base/src/hex.hpp"

namespace dadur_persist::federation::blobs {

std::string BlobError::to_string() const {
  switch (kind_) {
    case Kind::InvalidArgument: return "invalid argument: " + text_;
    case Kind::NotHeld: return fmt::format("blob {} is not held by this substrate", text_);
    case Kind::DiskPressureProxyRefused:
      return fmt::format(
          "disk pressure ({}): refusing to {} federation-proxied content; local + family content is unaffected — "
          "fetch from another holder",
          text_, op_);
    case Kind::Backend: return "backend: " + text_;
    default: return text_;
  }
}

std::string holds_bytes_attestation_type(const Sha256& sha256) {
  return "holds_bytes:sha256:" + dadur_base::hex::encode(dadur_base::ByteView(sha256.data(), 4));
}

}  // namespace dadur_persist::federation::blobs

namespace dadur_persist::federation::replication {

dadur_base::json::Value withdraws_attestation_envelope(std::string_view attestation_id,
                                                       std::string_view attestation_type) {
  return dadur_base::json::Object{{"kind", "withdraws"},
                                  {"references_attestation_id", attestation_id},
                                  {"references_attestation_type", attestation_type}};
}

}  // namespace dadur_persist::federation::replication
