// The one failure of a trace ingest call. Seven cases, each with a display prefix, a stable kind
// code that callers report, and for some a detail text:
//
//   Schema             "schema: {}"                 the schema error's kind   its detail
//   Verify             "verify: {}"                 "verify_..."              none
//   Scrub              "scrub: {}"                  "scrub_external"/"scrub_internal"
//   Store              "store: {}"                  by the store error ("store_backend", ...)
//   Sign               "sign: {}"                   "sign_keyring"
//   WriteScopeRefused  "scope: {}"                  "write_scope_refused"     the reason's code
//   PipelineInvariant  "pipeline invariant {}: {}"  its own kind              its detail
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "persist/ingest/admission.hpp"
#include "persist/schema/schema.hpp"
#include "persist/scrub/scrub.hpp"
#include "persist/store/error.hpp"
#include "persist/verify/verify.hpp"

namespace dadur_persist::ingest {

class IngestError {
 public:
  struct Schema {
    schema::Error error;
  };
  struct Verify {
    verify::Error error;
  };
  struct Scrub {
    scrub::ScrubberError error;
  };
  struct Store {
    store::Error error;
  };
  struct Sign {
    std::string text;  // the display text of the signer's KeyringError
  };
  struct WriteScopeRefused {
    ScopeRefusalReason reason;
  };
  struct PipelineInvariant {
    std::string kind;  // a fixed text of the program
    std::string detail;
  };
  using Variant = std::variant<Schema, Verify, Scrub, Store, Sign, WriteScopeRefused, PipelineInvariant>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  IngestError(T&& v) : value_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  const Variant& value() const { return value_; }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value_); }

  std::string to_string() const;
  // The stable kind code, e.g. "verify_unknown_key", "store_backend", "write_scope_refused".
  std::string kind() const;
  // Schema: the schema error's detail; WriteScopeRefused: the reason's code; PipelineInvariant:
  // its detail; none for the others.
  std::optional<std::string> detail() const;

 private:
  Variant value_;
};

// The kind code of a store error as ingest reports it: the schema error's code for Schema,
// "store_not_implemented", "store_backend", the fountain admission and aggregation reasons'
// codes, "fountain_integrity", "store_migration".
std::string store_error_kind(const store::Error& error);

}  // namespace dadur_persist::ingest
