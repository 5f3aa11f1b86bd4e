// Typed handlers of inbound messages. A component implements `Handler<Body, Response>` for one
// message body type and registers it with `Edge::register_handler`; the edge keeps one
// type-erased invoker per message type and calls it as the last step of inbound dispatch.
//
//   struct BatchHandler : handler::Handler<RoririEventsBatch, RoririEventsResponse> {
//     awaitable<std::expected<RoririEventsResponse, HandlerError>> handle(RoririEventsBatch b,
//                                                                         HandlerContext ctx) override;
//   };
//   co_await edge->register_handler(MessageType::RoririEventsBatch, std::make_shared<BatchHandler>());
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/src/json/record.hpp"
#include "base/src/json/write.hpp"
#include "edge/handler_error.hpp"
#include "persist/verify/hybrid.hpp"

namespace dadur_edge::handler {

// What the dispatch tells a handler about the envelope it delivers.
struct HandlerContext {
  std::string sender_key_id;
  dadur_persist::verify::hybrid::HybridOutcome verify_outcome;
  std::string transport_id;
  std::array<std::uint8_t, 32> body_sha256{};
  std::chrono::system_clock::time_point received_at;
};

// The type-erased form the registry holds.
class HandlerInvoker {
 public:
  virtual ~HandlerInvoker() = default;
  // Reads the body text, runs the handler and gives the response as compact JSON.
  virtual boost::asio::awaitable<std::expected<std::string, HandlerError>> invoke(std::string body_text,
                                                                                 HandlerContext ctx) = 0;
};

// A handler of one body type. Shared by every dispatch running at the same time.
template <class Body, class Response>
class Handler {
 public:
  using BodyType = Body;
  using ResponseType = Response;
  virtual ~Handler() = default;
  virtual boost::asio::awaitable<std::expected<Response, HandlerError>> handle(Body body, HandlerContext ctx) = 0;
};

// Adapts a typed handler: "body parse: {}" when the body does not read as Body.
template <class H>
class TypedInvoker final : public HandlerInvoker {
 public:
  explicit TypedInvoker(std::shared_ptr<H> handler) : handler_(std::move(handler)) {}

  boost::asio::awaitable<std::expected<std::string, HandlerError>> invoke(std::string body_text,
                                                                         HandlerContext ctx) override {
    using Body = typename H::BodyType;
    auto handler = handler_;
    auto body = dadur_base::json::from_text<Body>(body_text);
    if (!body) co_return std::unexpected(HandlerError::schema_invalid("body parse: " + body.error().to_string()));
    auto response = co_await handler->handle(std::move(*body), std::move(ctx));
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return dadur_base::json::to_text(*response);
  }

 private:
  std::shared_ptr<H> handler_;
};

}  // namespace dadur_edge::handler
