// Sign-in through outside identity providers: the provider client (browser authorization
// addresses, code exchange with Google, GitHub and Discord, native ID tokens of Google and
// Apple), the OAuth login routes with their in-memory provider configurations and one-use state
// values, and the native app sign-in routes. A finished login finds or creates the user's record
// and answers its id and the login's role; it issues no token.
//
//   auto client = oauth::HttpProviderClient::create(oauth::ProviderEndpoints{}, ca_file, 15s);
//   router.merge(oauth::router(engine, callback_base, *client));
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/src/router.hpp"

namespace dadur_persist::engine {
class Engine;
}

namespace dadur_server::auth::oauth {

inline constexpr std::string_view LOG_TARGET = "dadur_server::auth::oauth";

// The staff mail domain of the e-mail rule: an address ending in "@" + this is answered ADMIN.
// No real address can end so: the domain lies under the top-level name reserved as invalid.
inline constexpr std::string_view STAFF_MAIL_DOMAIN = "staff.dadur.invalid";
// The callback base when the setting is empty or blank.
inline constexpr std::string_view DEFAULT_CALLBACK_BASE = "http://localhost:8080";
// The public-key column of an OAuth user's record: such a user has no key of its own, and the
// store requires the column to be non-empty.
inline constexpr std::string_view OAUTH_PUBKEY = "oauth";

// A provider's view of the user.
struct OAuthIdentity {
  std::string provider;  // "google", "github", "discord" or "apple"
  std::string external_id;
  std::optional<std::string> email;
  std::optional<std::string> name;
  bool operator==(const OAuthIdentity&) const = default;
};

// The road to the providers; shared by every request and safe to call concurrently.
class ProviderClient {
 public:
  virtual ~ProviderClient() = default;
  virtual std::string authorize_url(std::string_view provider, std::string_view client_id, std::string_view state,
                                    std::string_view redirect_uri) const = 0;
  virtual boost::asio::awaitable<std::expected<OAuthIdentity, std::string>> exchange_code(
      std::string provider, std::string client_id, std::string client_secret, std::string code,
      std::string redirect_uri) const = 0;
  virtual boost::asio::awaitable<std::expected<OAuthIdentity, std::string>> verify_native(
      std::string provider, std::string id_token, std::vector<std::string> audiences) const = 0;
};

// Scheme and host (no trailing "/") of every provider endpoint, and the issuers the native checks
// accept. The defaults are the providers' own; tests point them at a stand-in.
struct ProviderEndpoints {
  std::string google_accounts = "https://accounts.google.com";  // /o/oauth2/v2/auth
  std::string google_oauth2 = "https://oauth2.googleapis.com";  // /token, /tokeninfo
  std::string google_apis = "https://www.googleapis.com";       // /oauth2/v2/userinfo
  std::string github = "https://github.com";                    // /login/oauth/authorize, /login/oauth/access_token
  std::string github_api = "https://api.github.com";            // /user, /user/emails
  std::string discord = "https://discord.com";                  // /api/oauth2/authorize, /api/oauth2/token, /api/users/@me
  std::string apple = "https://appleid.apple.com";              // /auth/keys
  std::string placeholder = "https://oauth.invalid";            // /authorize, for every other provider
  std::string google_issuer = "https://accounts.google.com";
  std::string google_issuer_bare = "accounts.google.com";
  std::string apple_issuer = "https://appleid.apple.com";
};

// The client over one HTTP client with TLS; it keeps no state between calls.
class HttpProviderClient final : public ProviderClient {
 public:
  // `ca_file` (PEM) is trusted besides the system's roots when given; `timeout` bounds each
  // request as a whole. Fails when the HTTP client cannot be set up.
  static std::expected<std::shared_ptr<HttpProviderClient>, std::string> create(
      ProviderEndpoints endpoints, const std::filesystem::path& ca_file, std::chrono::milliseconds timeout);

  std::string authorize_url(std::string_view provider, std::string_view client_id, std::string_view state,
                            std::string_view redirect_uri) const override;
  boost::asio::awaitable<std::expected<OAuthIdentity, std::string>> exchange_code(
      std::string provider, std::string client_id, std::string client_secret, std::string code,
      std::string redirect_uri) const override;
  boost::asio::awaitable<std::expected<OAuthIdentity, std::string>> verify_native(
      std::string provider, std::string id_token, std::vector<std::string> audiences) const override;

  struct Impl;
  explicit HttpProviderClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// Percent-encoding of a value placed in an authorization address: ASCII letters, digits and
// "-._~" stay, every other byte is "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view value);
// application/x-www-form-urlencoded of name/value pairs in the order given.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// Whether the login route's "redirect_uri" value is a safe target.
bool redirect_target_ok(std::string_view value);
// The callback address: the base without trailing "/", then "/v1/auth/oauth/" + provider + "/callback".
std::string callback_address(std::string_view base, std::string_view provider);

// The common end of a browser or native login: decides the login's role (SYSTEM_ADMIN while the
// node has no active ROOT user, ADMIN for a staff e-mail, else OBSERVER), finds or creates the
// user's record, mints a founder's ROOT certificate, and answers 200 {"user_id", "role"} or 503
// "store: ..." when the record cannot be read or written.
boost::asio::awaitable<dadur_http::Response> finish_oauth_login(
    std::shared_ptr<const dadur_persist::engine::Engine> engine, OAuthIdentity identity);

// GET/POST /v1/auth/oauth/providers (POST behind the loopback guard), GET
// /v1/auth/oauth/{provider}/login and /callback, POST /v1/auth/native/google and /apple.
// `callback_base_url` is the setting's text; empty or blank selects DEFAULT_CALLBACK_BASE. At most
// `max_pending_states` login states wait for their callback (expired ones are swept as logins
// start); a login beyond that is answered 503.
dadur_http::Router router(std::shared_ptr<const dadur_persist::engine::Engine> engine, std::string callback_base_url,
                          std::shared_ptr<const ProviderClient> client, std::size_t max_pending_states = 10000);

}  // namespace dadur_server::auth::oauth
