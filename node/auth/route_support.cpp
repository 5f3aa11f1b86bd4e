#include "node/auth/route_support.hpp"

#include <utility>

#include "base/src/json/write.hpp"
#include "base/src/utf8.hpp"
#include "node/auth/roles.hpp"
#include "node/auth/routers.hpp"

namespace dadur_server::auth::support {

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool readable(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// The grant's reachability, asked of the engine beforehand; the user reads go to the store.
class PrefetchedSource final : public session::BearerSource {
 public:
  PrefetchedSource(store::UserStore users, std::optional<std::expected<bool, std::string>> reachable)
      : users_(users), reachable_(std::move(reachable)) {}
  store::Result<std::optional<store::WaCert>> get_user(std::string_view wa_id) const override {
    return users_.get(wa_id);
  }
  std::expected<bool, std::string> reachable_under_scope(std::string_view, std::string_view, std::string_view,
                                                         std::uint32_t) const override {
    if (!reachable_) return std::unexpected(std::string("delegation reachability was not checked"));
    return *reachable_;
  }

 private:
  store::UserStore users_;
  std::optional<std::expected<bool, std::string>> reachable_;
};

}  // namespace

dadur_http::Response err(int status, std::string_view message) {
  std::string body = "{\"error\":";
  body += json_string(message);
  body += '}';
  return dadur_http::Response::json(status, std::move(body));
}

std::string json_string(std::string_view text) {
  std::string out;
  dadur_base::json::write_string(out, text);
  return out;
}

std::optional<std::string_view> header_text(const dadur_http::Headers& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value || !readable(*value)) return std::nullopt;
  return value;
}

std::optional<std::string_view> bearer_exact(const dadur_http::Headers& headers) {
  auto value = header_text(headers, "authorization");
  if (!value || value->empty() || !value->starts_with("Bearer ")) return std::nullopt;
  return value->substr(7);
}

std::optional<std::string_view> bearer_trimmed(const dadur_http::Headers& headers) {
  auto token = bearer_exact(headers);
  if (!token) return std::nullopt;
  return trim_unicode(*token);
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto d = dadur_base::utf8::decode_one(text, begin);
    if (!d || !is_unicode_space(d->code_point)) break;
    begin += d->length;
  }
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    auto d = dadur_base::utf8::decode_one(text, pos);
    const std::size_t len = d ? d->length : 1;
    if (!d || !is_unicode_space(d->code_point)) end = pos + len;
    pos += len;
  }
  return text.substr(begin, end - begin);
}

Task<store::Result<std::optional<session::SessionCaller>>> resolve_bearer(EngineHandle engine, std::string token) {
  std::optional<std::expected<bool, std::string>> reachable;
  if (token.starts_with("dgrant:")) {
    if (auto grant = session::lookup_delegated_grant(token)) {
      auto answer = co_await engine->reachable_under_scope(grant->owner_key_id, grant->actor, grant->scope, 4);
      if (answer) {
        reachable = *answer;
      } else {
        reachable = std::unexpected(answer.error().to_string());
      }
    }
  }
  PrefetchedSource source(users_of(*engine), std::move(reachable));
  co_return co_await blocking([&] { return session::resolve_bearer(token, source); });
}

Task<std::variant<session::SessionCaller, dadur_http::Response>> require_owner(EngineHandle engine,
                                                                               const dadur_http::Headers& headers,
                                                                               std::string_view forbidden) {
  const std::string refusal(forbidden);
  auto token = bearer_trimmed(headers);
  if (!token) co_return err(401, "missing bearer session token");
  auto caller = co_await resolve_bearer(std::move(engine), std::string(*token));
  if (!caller) co_return store_failure(caller.error());
  if (!*caller) co_return err(401, "invalid or expired session");
  // An agent acting on the owner's behalf carries the owner's role but is not the owner.
  if ((*caller)->role != roles::ApiRole::SYSTEM_ADMIN || !gate::acts_for_itself(**caller) ||
      !roles::has_permission((*caller)->permissions, roles::Permission::full_access)) {
    co_return err(403, refusal);
  }
  co_return std::move(**caller);
}

dadur_http::Response store_failure(const store::StoreError& error) { return err(503, "store: " + error.to_string()); }

}  // namespace dadur_server::auth::support
