#include "persist/engine/error.hpp"

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "base/src/overloaded.hpp"

namespace dadur_persist::engine {

std::string EngineError::to_string() const {
  return std::visit(
      dadur_base::Overloaded{
          [](const UnrecognizedDsn& e) {
            return fmt::format("unrecognized DSN scheme: {} (expected postgresql:// or sqlite:///...)", e.dsn);
          },
          [](const FeatureMissing& e) {
            return fmt::format("DSN {} needs the back-end feature `{}`, which is not built in", e.dsn, e.feature);
          },
          [](const Store& e) { return "store: " + e.error.to_string(); },
          [](const LocalSigner& e) { return "local signer: " + e.error.to_string(); },
      },
      payload_);
}

std::string EngineError::debug_string() const {
  using dadur_base::debug_quote;
  return std::visit(
      dadur_base::Overloaded{
          [](const UnrecognizedDsn& e) { return fmt::format("UnrecognizedDsn({})", debug_quote(e.dsn)); },
          [](const FeatureMissing& e) {
            return fmt::format("FeatureMissing {{ dsn: {}, feature: {} }}", debug_quote(e.dsn), debug_quote(e.feature));
          },
          [](const Store& e) { return fmt::format("Store({})", e.error.debug_string()); },
          [](const LocalSigner& e) { return fmt::format("LocalSigner({})", debug_quote(e.error.to_string())); },
      },
      payload_);
}

const store::Error* EngineError::store_source() const {
  const auto* s = std::get_if<Store>(&payload_);
  return s ? &s->error : nullptr;
}

const signing::LocalSignerError* EngineError::local_signer_source() const {
  const auto* s = std::get_if<LocalSigner>(&payload_);
  return s ? &s->error : nullptr;
}

std::string SignError::to_string() const {
  if (kind_ == Kind::LocalSignerUnavailable) return std::string(LOCAL_SIGNER_UNAVAILABLE_TEXT);
  return inner_->to_string();
}

std::string SignError::debug_string() const {
  if (kind_ == Kind::LocalSignerUnavailable) return "LocalSignerUnavailable";
  return fmt::format("LocalSigner({})", dadur_base::debug_quote(inner_->to_string()));
}

std::optional<std::error_code> SignError::source() const {
  if (kind_ == Kind::LocalSigner && inner_->kind() == signing::LocalSignerError::Kind::SeedRead) return inner_->source();
  return std::nullopt;
}

}  // namespace dadur_persist::engine
