// The engine's own errors: EngineError (building an engine) and SignError (signing with the
// engine's local signer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "persist/signing/signing.hpp"
#include "persist/store/error.hpp"

namespace dadur_persist::engine {

class EngineError {
 public:
  // The connection string, whole.
  struct UnrecognizedDsn {
    std::string dsn;
  };
  // A back end this build does not contain; never produced by this build, which has both.
  struct FeatureMissing {
    std::string dsn;
    std::string feature;
  };
  struct Store {
    store::Error error;
  };
  struct LocalSigner {
    signing::LocalSignerError error;
  };
  using Payload = std::variant<UnrecognizedDsn, FeatureMissing, Store, LocalSigner>;

  template <typename V>
    requires std::is_constructible_v<Payload, V&&>
  EngineError(V&& v) : payload_(std::forward<V>(v)) {}  // NOLINT: implicit by design

  const Payload& payload() const { return payload_; }
  template <typename V>
  const V* get() const {
    return std::get_if<V>(&payload_);
  }

  // "unrecognized DSN scheme: {} (expected postgresql:// or sqlite:///...)", "store: {}",
  // "local signer: {}".
  std::string to_string() const;
  // `UnrecognizedDsn("...")`, `FeatureMissing { dsn: "...", feature: "..." }`, `Store(...)`,
  // `LocalSigner(...)`.
  std::string debug_string() const;
  // The store error of Store and the local-signer error of LocalSigner; null otherwise.
  const store::Error* store_source() const;
  const signing::LocalSignerError* local_signer_source() const;

 private:
  Payload payload_;
};

class SignError {
 public:
  enum class Kind : std::uint8_t { LocalSignerUnavailable, LocalSigner };

  static SignError local_signer_unavailable() { return SignError(Kind::LocalSignerUnavailable, std::nullopt); }
  static SignError local_signer(signing::LocalSignerError e) { return SignError(Kind::LocalSigner, std::move(e)); }

  Kind kind() const { return kind_; }
  const std::optional<signing::LocalSignerError>& inner() const { return inner_; }

  // LocalSignerUnavailable's fixed text; for LocalSigner exactly the wrapped error's text.
  std::string to_string() const;
  std::string debug_string() const;
  // Transparent: the wrapped error's own cause (the I/O error of a seed read), else none.
  std::optional<std::error_code> source() const;

  bool operator==(const SignError&) const = default;

 private:
  SignError(Kind kind, std::optional<signing::LocalSignerError> inner) : kind_(kind), inner_(std::move(inner)) {}
  Kind kind_;
  std::optional<signing::LocalSignerError> inner_;
};

inline constexpr std::string_view LOCAL_SIGNER_UNAVAILABLE_TEXT =
    "Engine has no LocalSigner — sign_hybrid requires construction via with_signer / with_signer_arcs, not "
    "from_shared. Cohabitation consumers can rebuild a LocalSigner from PyEngine::keyring_signer().";

}  // namespace dadur_persist::engine
