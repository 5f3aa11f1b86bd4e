// One RPC connection: length-prefixed frames, the mutual challenge/response with HMAC-MD5 or
// HMAC-SHA256 under the service key, then exactly one request and its reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/src/bytes.hpp"
#include "base/src/secret_array.hpp"
#include "dadezaver-std/src/rpc/error.hpp"
#include "dadezaver-std/src/rpc/pickle.hpp"

namespace dadezaver_std::rpc::connection {

using Socket = boost::asio::local::stream_protocol::socket;

inline constexpr std::uint32_t MAX_FRAME = 0x7FFFFFFF;
// Handshake messages are small; a frame announced larger before the peer has proved the key
// ends the connection before anything is allocated.
inline constexpr std::size_t MAX_HANDSHAKE_FRAME = 256;
inline constexpr std::size_t DEFAULT_MAX_REQUEST = 1024 * 1024;

// Executes one request while the engine is locked and gives the encoded reply.
using RequestHandler =
    std::function<std::expected<dadur_base::Bytes, error::RpcError>(const pickle::RpcRequest&, pickle::Codec)>;

struct ConnectionContext {
  dadur_base::SecretArray<32> key;
  RequestHandler handler;
  std::size_t max_request_bytes = DEFAULT_MAX_REQUEST;
};

// A frame of at most `max_len` bytes: larger is InvalidMessage "message too large", a length
// with the top bit set "large message format not supported", a cut stream Io.
boost::asio::awaitable<std::expected<dadur_base::Bytes, error::RpcError>> read_message(Socket& socket,
                                                                                      std::size_t max_len);
boost::asio::awaitable<std::expected<void, error::RpcError>> write_message(Socket& socket, dadur_base::ByteView payload);

boost::asio::awaitable<std::expected<void, error::RpcError>> deliver_challenge(Socket& socket,
                                                                              const dadur_base::SecretArray<32>& key);
boost::asio::awaitable<std::expected<void, error::RpcError>> answer_challenge(Socket& socket,
                                                                             const dadur_base::SecretArray<32>& key);

// The whole life of one connection; the error that ended it, if any.
boost::asio::awaitable<std::expected<void, error::RpcError>> handle_rpc_connection(
    Socket& socket, std::shared_ptr<const ConnectionContext> context);

}  // namespace dadezaver_std::rpc::connection
