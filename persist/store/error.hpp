// The failure type of the store core and of both SQL back ends.
//
// Seven variants; the display text of each is a fixed prefix followed by its payload's own text:
//   Schema                   "schema: {}"                      (wraps the batch schema error)
//   NotImplemented           "not implemented: {}"             (a fixed text of the program)
//   Backend                  "backend: {}"                     (the failed step, ": ", the cause)
//   FountainAdmit            "fountain admission rejected: {}" (wraps the admission error)
//   FountainIntegrity        "fountain integrity: {}"
//   AggregationMetaRejected  "aggregation meta rejected: {}"   (wraps the metadata error)
//   Migration                "migration: {detail}"             (sqlstate kept beside, never shown)
//
// Build a variant directly with its payload:
//   return std::unexpected(store::Error{store::Error::Backend{fmt::format("sqlite open: {}", e)}});
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>

namespace dadur_persist::store {

// Owns an error value of another component (anything with a `to_string()` display text),
// keeping its type so the caller can take it back out with `get<E>()`. Moved, never shared.
class WrappedError {
 public:
  template <typename E>
    requires(!std::same_as<std::decay_t<E>, WrappedError>)
  explicit WrappedError(E error) : inner_(std::make_unique<Model<E>>(std::move(error))) {}

  WrappedError(WrappedError&&) noexcept = default;
  WrappedError& operator=(WrappedError&&) noexcept = default;

  std::string to_string() const { return inner_->to_string(); }
  const std::type_info& type() const { return inner_->type(); }

  // The wrapped error when it is an `E`, else null.
  template <typename E>
  const E* get() const {
    return type() == typeid(E) ? &static_cast<const Model<E>*>(inner_.get())->value : nullptr;
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual std::string to_string() const = 0;
    virtual const std::type_info& type() const = 0;
  };
  template <typename E>
  struct Model final : Concept {
    explicit Model(E e) : value(std::move(e)) {}
    std::string to_string() const override { return value.to_string(); }
    const std::type_info& type() const override { return typeid(E); }
    E value;
  };
  std::unique_ptr<Concept> inner_;
};

class Error {
 public:
  struct Schema {
    WrappedError error;  // dadur_persist::schema::Error, unchanged
  };
  struct NotImplemented {
    const char* text;  // a fixed text of the program naming the operation
  };
  struct Backend {
    std::string text;
  };
  struct FountainAdmit {
    WrappedError error;  // dadur_persist::fountain::admit::FountainAdmitError
  };
  struct FountainIntegrity {
    std::string text;
  };
  struct AggregationMetaRejected {
    WrappedError error;  // dadur_persist::fountain::aggregation::AggregationMetaError
  };
  struct Migration {
    std::optional<std::string> sqlstate;  // the server's five-character SQLSTATE, when known
    std::string detail;
  };

  using Payload =
      std::variant<Schema, NotImplemented, Backend, FountainAdmit, FountainIntegrity, AggregationMetaRejected, Migration>;

  template <typename V>
    requires std::is_constructible_v<Payload, V&&>
  Error(V&& variant) : payload_(std::forward<V>(variant)) {}  // NOLINT: implicit by design

  const Payload& payload() const { return payload_; }
  template <typename V>
  const V* get() const {
    return std::get_if<V>(&payload_);
  }
  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(payload_);
  }

  // The display text: the error's message everywhere it crosses a boundary.
  std::string to_string() const;

  // The form for logs: the variant name with its payload in parentheses, texts in double
  // quotes; Migration as `Migration { sqlstate: None, detail: "..." }`.
  std::string debug_string() const;

  // The wrapped error of FountainAdmit and AggregationMetaRejected; null for the others
  // (Schema's wrapped error is reached through its payload, not as a cause).
  const WrappedError* cause() const;

 private:
  Payload payload_;
};

// Shorthand for the most common variant.
inline Error backend_error(std::string text) { return Error{Error::Backend{std::move(text)}}; }

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace dadur_persist::store
