// What the authentication routes share: the JSON error answer, reading header values and bearer
// tokens, running the blocking store work off the runtime threads, and resolving a bearer
// against the engine. Only the route sources include this header (it pulls in Boost.Asio).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "http/src/message.hpp"
#include "node/auth/session.hpp"
#include "node/auth/store.hpp"
#include "persist/engine/engine.hpp"
#include "persist/store/async.hpp"

namespace dadur_server::auth::support {

using EngineHandle = std::shared_ptr<const dadur_persist::engine::Engine>;
template <typename T>
using Task = boost::asio::awaitable<T>;

// The status with the JSON body {"error": message}.
dadur_http::Response err(int status, std::string_view message);

// The JSON text of a string.
std::string json_string(std::string_view text);

// The first value of a header when every byte is visible ASCII (0x20-0x7E) or a tab; none
// otherwise or when absent. Nothing is trimmed.
std::optional<std::string_view> header_text(const dadur_http::Headers& headers, std::string_view name);

// The token after exactly "Bearer " of a readable Authorization header, unchanged; none when the
// header is missing, empty, unreadable or has another scheme.
std::optional<std::string_view> bearer_exact(const dadur_http::Headers& headers);
// The same with surrounding white space removed from the token.
std::optional<std::string_view> bearer_trimmed(const dadur_http::Headers& headers);

// ASCII white space removed at both ends.
std::string_view trim_ascii(std::string_view text);
// Unicode white space removed at both ends (the text is UTF-8; invalid bytes are kept).
std::string_view trim_unicode(std::string_view text);

// The users of the engine's store.
inline store::UserStore users_of(const dadur_persist::engine::Engine& engine) {
  return store::UserStore(engine.backend().sqlite());
}

// Runs blocking work on the engine's blocking pool. Capture by reference only: g++ 12 may destroy
// a by-value capture of a temporary handed to a coroutine twice.
template <typename F>
Task<std::invoke_result_t<F&>> blocking(F work) {
  co_return co_await dadur_persist::store::run_blocking(dadur_persist::engine::blocking_pool(), std::move(work));
}

// resolve_bearer against the engine's users, with the delegation re-check of a delegated-grant
// token asked of the engine first.
Task<store::Result<std::optional<session::SessionCaller>>> resolve_bearer(EngineHandle engine, std::string token);

// The owner gate: a readable "Bearer " session of a caller acting for itself with the API role
// SYSTEM_ADMIN and the permission full_access. Otherwise the finished answer: 401 "missing bearer
// session token", 503 "store: …", 401 "invalid or expired session", or 403 with `forbidden`.
Task<std::variant<session::SessionCaller, dadur_http::Response>> require_owner(EngineHandle engine,
                                                                               const dadur_http::Headers& headers,
                                                                               std::string_view forbidden);

// "store: " + the error's text, as 503.
dadur_http::Response store_failure(const store::StoreError& error);

}  // namespace dadur_server::auth::support
