// Typed handlers of inbound messages: the edge keeps one type-erased invoker per message type.
// This is the form the edge core builds on; inbound dispatch fills in the invocation.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "edge/handler_error.hpp"

namespace dadur_edge::handler {

class HandlerInvoker {
 public:
  virtual ~HandlerInvoker() = default;
  // Reads the body text, runs the handler and gives the response body text.
  virtual boost::asio::awaitable<std::expected<std::string, HandlerError>> invoke(std::string body_text,
                                                                                 std::string sender_key_id) = 0;
};

}  // namespace dadur_edge::handler
