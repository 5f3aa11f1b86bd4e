#include "dadezaver-std/src/rpc/connection.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <string_view>

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/src/log.hpp"

namespace dadezaver_std::rpc::connection {

namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using boost::asio::experimental::as_tuple;
using error::RpcError;

constexpr const char* TARGET = "dadezaver_std::rpc::connection";
constexpr std::string_view CHALLENGE = "#CHALLENGE#";
constexpr std::string_view WELCOME = "#WELCOME#";
constexpr std::string_view FAILURE = "#FAILURE#";
constexpr std::string_view SHA256_TAG = "{sha256}";

dadur_base::ByteView view(std::string_view s) { return dadur_base::as_bytes(s); }

bool starts_with(dadur_base::ByteView b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin(),
                                                 [](char c, std::uint8_t x) { return static_cast<std::uint8_t>(c) == x; });
}

dadur_base::Bytes hmac(const EVP_MD* md, const dadur_base::SecretArray<32>& key, dadur_base::ByteView data) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  static const std::uint8_t empty = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), data.empty() ? &empty : data.data(), data.size(), out.data(), &len);
  return dadur_base::Bytes(out.begin(), out.begin() + len);
}

bool equal_ct(dadur_base::ByteView a, dadur_base::ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::error_code to_std(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return std::make_error_code(std::errc::connection_aborted);
  return std::error_code(ec.value(), std::generic_category());
}

}  // namespace

awaitable<std::expected<dadur_base::Bytes, RpcError>> read_message(Socket& socket, std::size_t max_len) {
  std::array<std::uint8_t, 4> header{};
  auto [ec, n] = co_await boost::asio::async_read(socket, boost::asio::buffer(header), as_tuple(use_awaitable));
  if (ec) co_return std::unexpected(RpcError::io(to_std(ec)));
  if ((header[0] & 0x80) != 0) co_return std::unexpected(RpcError::invalid_message("large message format not supported"));
  const std::size_t len = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                          (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  if (len > max_len) co_return std::unexpected(RpcError::invalid_message("message too large"));
  dadur_base::Bytes payload(len, 0);
  if (len > 0) {
    auto [ec2, n2] = co_await boost::asio::async_read(socket, boost::asio::buffer(payload), as_tuple(use_awaitable));
    if (ec2) co_return std::unexpected(RpcError::io(to_std(ec2)));
  }
  co_return payload;
}

awaitable<std::expected<void, RpcError>> write_message(Socket& socket, dadur_base::ByteView payload) {
  if (payload.size() > MAX_FRAME) co_return std::unexpected(RpcError::invalid_message("message too large"));
  dadur_base::Bytes frame;
  frame.reserve(4 + payload.size());
  const auto len = static_cast<std::uint32_t>(payload.size());
  frame.push_back(static_cast<std::uint8_t>(len >> 24));
  frame.push_back(static_cast<std::uint8_t>(len >> 16));
  frame.push_back(static_cast<std::uint8_t>(len >> 8));
  frame.push_back(static_cast<std::uint8_t>(len));
  frame.insert(frame.end(), payload.begin(), payload.end());
  auto [ec, n] = co_await boost::asio::async_write(socket, boost::asio::buffer(frame), as_tuple(use_awaitable));
  if (ec) co_return std::unexpected(RpcError::io(to_std(ec)));
  co_return std::expected<void, RpcError>{};
}

awaitable<std::expected<void, RpcError>> deliver_challenge(Socket& socket, const dadur_base::SecretArray<32>& key) {
  dadur_base::Bytes challenge;
  challenge.reserve(CHALLENGE.size() + SHA256_TAG.size() + 40);
  for (char c : CHALLENGE) challenge.push_back(static_cast<std::uint8_t>(c));
  for (char c : SHA256_TAG) challenge.push_back(static_cast<std::uint8_t>(c));
  std::array<std::uint8_t, 40> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    co_return std::unexpected(RpcError::io(std::make_error_code(std::errc::io_error)));
  }
  challenge.insert(challenge.end(), random.begin(), random.end());
  auto sent = co_await write_message(socket, challenge);
  if (!sent) co_return sent;
  auto response = co_await read_message(socket, MAX_HANDSHAKE_FRAME);
  if (!response) co_return std::unexpected(response.error());
  const dadur_base::ByteView body(challenge.data() + CHALLENGE.size(), challenge.size() - CHALLENGE.size());
  bool ok = false;
  if (response->size() == 16) {
    ok = equal_ct(*response, hmac(EVP_md5(), key, body));
  } else if (response->size() == 40 && starts_with(*response, SHA256_TAG)) {
    ok = equal_ct(dadur_base::ByteView(response->data() + 8, 32), hmac(EVP_sha256(), key, body));
  }
  if (!ok) {
    auto f = co_await write_message(socket, view(FAILURE));
    if (!f) co_return f;
    co_return std::unexpected(RpcError::authentication_failed());
  }
  auto welcomed = co_await write_message(socket, view(WELCOME));
  co_return welcomed;
}

awaitable<std::expected<void, RpcError>> answer_challenge(Socket& socket, const dadur_base::SecretArray<32>& key) {
  auto message = co_await read_message(socket, MAX_HANDSHAKE_FRAME);
  if (!message) co_return std::unexpected(message.error());
  if (!starts_with(*message, CHALLENGE)) {
    co_return std::unexpected(RpcError::invalid_message("missing #CHALLENGE# prefix"));
  }
  const dadur_base::ByteView body(message->data() + CHALLENGE.size(), message->size() - CHALLENGE.size());
  dadur_base::Bytes answer;
  if (starts_with(body, SHA256_TAG)) {
    answer.reserve(40);
    for (char c : SHA256_TAG) answer.push_back(static_cast<std::uint8_t>(c));
    auto mac = hmac(EVP_sha256(), key, body);
    answer.insert(answer.end(), mac.begin(), mac.end());
  } else {
    answer = hmac(EVP_md5(), key, body);
  }
  auto sent = co_await write_message(socket, answer);
  if (!sent) co_return sent;
  auto verdict = co_await read_message(socket, MAX_HANDSHAKE_FRAME);
  if (!verdict) co_return std::unexpected(verdict.error());
  if (!equal_ct(*verdict, view(WELCOME))) co_return std::unexpected(RpcError::authentication_failed());
  co_return std::expected<void, RpcError>{};
}

awaitable<std::expected<void, RpcError>> handle_rpc_connection(Socket& socket,
                                                               std::shared_ptr<const ConnectionContext> context) {
  auto delivered = co_await deliver_challenge(socket, context->key);
  if (!delivered) co_return delivered;
  auto answered = co_await answer_challenge(socket, context->key);
  if (!answered) co_return answered;
  auto body = co_await read_message(socket, context->max_request_bytes);
  if (!body) co_return std::unexpected(body.error());
  auto request = pickle::parse_request(*body);
  if (!request) co_return std::unexpected(request.error());
  dadur_base::log::debug(TARGET, fmt::format("RPC request: {} ({})", request->first.debug(),
                                             pickle::to_string(request->second)));
  auto reply = context->handler(request->first, request->second);
  if (!reply) co_return std::unexpected(reply.error());
  auto written = co_await write_message(socket, *reply);
  co_return written;
}

}  // namespace dadezaver_std::rpc::connection
