#include "dadezaver-core/src/node/send.hpp"

#include <fmt/format.h>

namespace dadezaver_core::node {

std::string SendError::to_string() const {
  switch (kind_) {
    case Kind::NoPath: return "no path to destination";
    case Kind::TooLarge: return "data too large for single packet";
    case Kind::NoLink: return "no link available";
    case Kind::LinkFailed: return "link failed";
    case Kind::Busy: return "busy";
    case Kind::PacingDelay: return fmt::format("pacing delay until {}ms", ready_at_ms_);
    case Kind::EncryptionFailed: return "encryption failed";
  }
  return "link failed";
}

std::string_view SendError::debug() const {
  switch (kind_) {
    case Kind::NoPath: return "NoPath";
    case Kind::TooLarge: return "TooLarge";
    case Kind::NoLink: return "NoLink";
    case Kind::LinkFailed: return "LinkFailed";
    case Kind::Busy: return "Busy";
    case Kind::PacingDelay: return "PacingDelay";
    case Kind::EncryptionFailed: return "EncryptionFailed";
  }
  return "LinkFailed";
}

}  // namespace dadezaver_core::node
