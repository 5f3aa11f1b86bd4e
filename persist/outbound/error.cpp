#include "persist/outbound/error.hpp"

namespace dadur_persist::outbound {

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::InvalidArgument:
      return "invalid argument: " + text_;
    case Kind::NotFound:
      return "queue_id not found: " + text_;
    case Kind::InvalidTransition:
      return "invalid state transition: " + text_;
    case Kind::Backend:
      return "backend: " + text_;
  }
  return text_;
}

}  // namespace dadur_persist::outbound
