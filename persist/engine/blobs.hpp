// The blob layer's shared model as the engine uses it: the body of a stored blob, the blob
// layer's error, and the attestation shapes that announce and withdraw holding a blob.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/json/value.hpp"

namespace dadur_persist::federation::blobs {

using Sha256 = std::array<std::uint8_t, 32>;

// The body of a stored blob.
struct BlobBody {
  struct Inline {
    dadur_base::Bytes bytes;
    std::string media_type;  // empty when none was stored
    bool operator==(const Inline&) const = default;
  };
  struct External {
    std::string url;
    std::uint64_t size_bytes = 0;
    std::string media_type;
    bool operator==(const External&) const = default;
  };
  struct ObjectStore {
    std::string reference;
    std::uint64_t size_bytes = 0;
    std::string media_type;
    bool operator==(const ObjectStore&) const = default;
  };
  // A one-level chunk manifest: its canonical JSON text as stored.
  struct ChunkManifest {
    dadur_base::Bytes manifest;
    std::uint64_t size_bytes = 0;
    std::string media_type;
    bool operator==(const ChunkManifest&) const = default;
  };
  std::variant<Inline, External, ObjectStore, ChunkManifest> body;
  bool operator==(const BlobBody&) const = default;
};

class BlobError {
 public:
  // Declaration order is the variants' order.
  enum class Kind : std::uint8_t {
    HashMismatch,
    InlineSizeExceeded,
    InvalidArgument,
    AttestationEmissionFailed,
    TrustBelowThreshold,
    HashMatchedKnownBad,
    RangeNotSatisfiable,
    RangeSpansExternalChunk,
    NotGranted,
    NotHeld,
    DiskPressureProxyRefused,
    Backend,
  };

  static BlobError backend(std::string text) { return BlobError(Kind::Backend, std::move(text)); }
  static BlobError invalid_argument(std::string text) { return BlobError(Kind::InvalidArgument, std::move(text)); }
  // `sha256_hex`: 64 lowercase hexadecimal digits.
  // The texts below are the whole display text of their kinds.
  static BlobError hash_mismatch(const Sha256& expected, const Sha256& computed);
  static BlobError inline_size_exceeded(std::uint64_t size, std::uint64_t cap);
  static BlobError attestation_emission_failed(std::string text);
  static BlobError trust_below_threshold(double score, std::string_view key_id, double threshold);
  static BlobError not_held(std::string sha256_hex) { return BlobError(Kind::NotHeld, std::move(sha256_hex)); }
  static BlobError disk_pressure_proxy_refused(std::string tier, std::string op) {
    BlobError e(Kind::DiskPressureProxyRefused, std::move(tier));
    e.op_ = std::move(op);
    return e;
  }

  Kind kind() const { return kind_; }
  // The carried text: the backend or invalid-argument text, the digest of NotHeld, the tier of
  // DiskPressureProxyRefused.
  const std::string& text() const { return text_; }
  const std::string& op() const { return op_; }

  std::string to_string() const;
  bool operator==(const BlobError&) const = default;

 private:
  BlobError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::string op_;
};

// "holds_bytes:sha256:" followed by the first 8 lowercase hex digits of the hash.
std::string holds_bytes_attestation_type(const Sha256& sha256);

}  // namespace dadur_persist::federation::blobs

namespace dadur_persist::federation::replication {

// {"kind":"withdraws","references_attestation_id":id,"references_attestation_type":type}.
dadur_base::json::Value withdraws_attestation_envelope(std::string_view attestation_id,
                                                       std::string_view attestation_type);

}  // namespace dadur_persist::federation::replication
