#include "edge/handler_error.hpp"

namespace dadur_edge::handler {

std::string HandlerError::to_string() const {
  switch (kind_) {
    case Kind::SchemaInvalid: return "schema invalid: " + text_;
    case Kind::ApplicationRejected: return "application rejected: " + text_;
    case Kind::Persist: return "persist error: " + text_;
    case Kind::Panicked: return "handler panicked: " + text_;
  }
  return {};
}

}  // namespace dadur_edge::handler
