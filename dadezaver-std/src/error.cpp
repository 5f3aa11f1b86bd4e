#include "dadezaver-std/src/error.hpp"

#include <fmt/format.h>

#include "base/src/secret_file.hpp"

namespace dadezaver_std::error {

std::string_view kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::Io: return "Io";
    case Error::Kind::Config: return "Config";
    case Error::Kind::Storage: return "Storage";
    case Error::Kind::Serialization: return "Serialization";
    case Error::Kind::NotRunning: return "NotRunning";
    case Error::Kind::Announce: return "Announce";
    case Error::Kind::Send: return "Send";
    case Error::Kind::Link: return "Link";
    case Error::Kind::Resource: return "Resource";
    case Error::Kind::Request: return "Request";
  }
  return "Unknown";
}

const std::string& Error::text() const {
  static const std::string empty;
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return empty;
}

std::string Error::payload_text() const {
  return std::visit(
      [](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, std::string>) {
          return p;
        } else if constexpr (std::is_same_v<T, std::error_code>) {
          return dadur_base::secret_file::os_error_text(p);
        } else if constexpr (std::is_same_v<T, dadezaver_core::link::LinkError>) {
          return p.to_string();
        } else if constexpr (std::is_same_v<T, dadezaver_core::announce::AnnounceError>) {
          return std::string(dadezaver_core::announce::to_string(p));
        } else {
          return std::string(dadezaver_core::resource::to_string(p));
        }
      },
      payload_);
}

std::string Error::to_string() const {
  const std::string p = payload_text();
  switch (kind_) {
    case Kind::Io: return fmt::format("I/O error: {}", p);
    case Kind::Config: return fmt::format("configuration error: {}", p);
    case Kind::Storage: return fmt::format("storage error: {}", p);
    case Kind::Serialization: return fmt::format("serialization error: {}", p);
    case Kind::NotRunning: return "node event loop is not running";
    case Kind::Announce: return fmt::format("announce error: {}", p);
    case Kind::Send: return fmt::format("send error: {}", p);
    case Kind::Link: return fmt::format("link error: {}", p);
    case Kind::Resource: return fmt::format("resource error: {}", p);
    case Kind::Request: return fmt::format("request error: {}", p);
  }
  return p;
}

std::string Error::debug() const {
  if (kind_ == Kind::NotRunning) return "NotRunning";
  return fmt::format("{}({})", kind_name(kind_), payload_text());
}

}  // namespace dadezaver_std::error
