// The shared-instance RPC service's error.
#pragma once

#include <string>
#include <system_error>
#include <variant>

namespace dadezaver_std::rpc::error {

class RpcError {
 public:
  enum class Kind { Io, AuthenticationFailed, InvalidMessage, Pickle };

  static RpcError io(std::error_code code) { return RpcError(Kind::Io, code); }
  static RpcError authentication_failed() { return RpcError(Kind::AuthenticationFailed, std::string{}); }
  static RpcError invalid_message(std::string text) { return RpcError(Kind::InvalidMessage, std::move(text)); }
  static RpcError pickle(std::string text) { return RpcError(Kind::Pickle, std::move(text)); }

  Kind kind() const { return kind_; }
  // The carried text of InvalidMessage and Pickle.
  const std::string& text() const;
  // "I/O error: {}", "authentication failed", "invalid message format: {}", "pickle error: {}".
  std::string to_string() const;

 private:
  RpcError(Kind k, std::variant<std::string, std::error_code> p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  std::variant<std::string, std::error_code> payload_;
};

}  // namespace dadezaver_std::rpc::error
