#include "dadezaver-std/src/rpc/error.hpp"

#include "base/src/secret_file.hpp"

namespace dadezaver_std::rpc::error {

const std::string& RpcError::text() const {
  static const std::string empty;
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return empty;
}

std::string RpcError::to_string() const {
  switch (kind_) {
    case Kind::Io: {
      const auto* code = std::get_if<std::error_code>(&payload_);
      return "I/O error: " + (code != nullptr ? dadur_base::secret_file::os_error_text(*code) : std::string("unknown"));
    }
    case Kind::AuthenticationFailed: return "authentication failed";
    case Kind::InvalidMessage: return "invalid message format: " + text();
    case Kind::Pickle: return "pickle error: " + text();
  }
  return {};
}

}  // namespace dadezaver_std::rpc::error
