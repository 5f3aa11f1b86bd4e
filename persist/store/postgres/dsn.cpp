#include "persist/store/postgres/dsn.hpp"

#include <libpq-fe.h>

namespace dadur_persist::store::postgres {

namespace {

std::string first_of_list(const std::string& list) { return list.substr(0, list.find(',')); }

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

const std::string* ParsedDsn::find(std::string_view keyword) const {
  for (const auto& [k, v] : options) {
    if (k == keyword) return &v;
  }
  return nullptr;
}

std::expected<ParsedDsn, std::string> parse_dsn(std::string_view dsn) {
  const std::string text(dsn);
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
  if (options == nullptr) {
    std::string message = error != nullptr ? trimmed(error) : std::string("out of memory");
    PQfreemem(error);
    return std::unexpected(std::move(message));
  }
  ParsedDsn parsed;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) parsed.options.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(options);
  return parsed;
}

std::vector<std::pair<std::string, std::string>> pool_settings(const ParsedDsn& dsn) {
  std::vector<std::pair<std::string, std::string>> settings;
  for (const auto& [keyword, value] : dsn.options) {
    if (keyword == "host" || keyword == "port" || keyword == "hostaddr") {
      settings.emplace_back(keyword, first_of_list(value));
    } else if (keyword == "user" || keyword == "password" || keyword == "dbname" || keyword.starts_with("ssl") ||
               keyword == "channel_binding" || keyword == "requirepeer" || keyword == "gssencmode") {
      settings.emplace_back(keyword, value);
    }
  }
  return settings;
}

}  // namespace dadur_persist::store::postgres
