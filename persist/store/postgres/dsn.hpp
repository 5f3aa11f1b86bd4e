// Reading a PostgreSQL connection string (URL "postgres://..."/"postgresql://..." or key=value
// form) into the pool's connection settings.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dadur_persist::store::postgres {

// The keyword/value pairs the connection string sets, as the client parsed them.
struct ParsedDsn {
  std::vector<std::pair<std::string, std::string>> options;

  const std::string* find(std::string_view keyword) const;
};

// Parses with the client's own parser; the error is the parser's text.
std::expected<ParsedDsn, std::string> parse_dsn(std::string_view dsn);

// The settings of pooled connections: the first host, host address and port of the lists, the
// user, the password and the database name, every TLS setting of the string (sslmode,
// sslrootcert, sslcert, sslkey, ...) and channel_binding (with a TLS mode that does not check the
// server's certificate, it is what refuses a login relayed by another server). Other parameters (further hosts, connect_timeout,
// application_name, options, ...) apply to the dedicated migration connection only.
std::vector<std::pair<std::string, std::string>> pool_settings(const ParsedDsn& dsn);

}  // namespace dadur_persist::store::postgres
