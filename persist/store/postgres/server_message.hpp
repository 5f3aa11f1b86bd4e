// The text of a PostgreSQL client error as the stores quote it: the server's primary message
// without its severity ("ERROR: ") when the server reported the error, else the client's own
// text.
#pragma once

#include <string>

#include "persist/store/postgres/client.hpp"

namespace dadur_persist::store::postgres {

inline std::string server_message(const PgError& e) {
  if (!e.sqlstate) return e.message;
  const auto colon = e.message.find(": ");
  return colon == std::string::npos ? e.message : e.message.substr(colon + 2);
}

}  // namespace dadur_persist::store::postgres
