#include "base/src/json/parse.hpp"

#include "base/src/json/scanner.hpp"

namespace dadur_base::json {

std::expected<Value, Error> parse(std::string_view text, const ParseOptions& options) {
  detail::Scanner s(text, options.max_depth);
  s.count_items();
  auto v = s.parse_value();
  if (!v) return v;
  if (auto r = s.end(); !r) return std::unexpected(r.error());
  return v;
}

std::expected<ParsedWithRaw, Error> parse_keeping_raw(std::string_view text, std::string_view member,
                                                      const ParseOptions& options) {
  detail::Scanner s(text, options.max_depth);
  s.count_items();
  std::size_t begin = 0, end = 0;
  auto v = s.parse_value(member, &begin, &end);
  if (!v) return std::unexpected(v.error());
  if (auto r = s.end(); !r) return std::unexpected(r.error());
  ParsedWithRaw out{std::move(*v), std::nullopt};
  if (end > begin) out.raw = std::string(text.substr(begin, end - begin));
  return out;
}

std::expected<void, Error> validate(std::string_view text, const ParseOptions& options) {
  detail::Scanner s(text, options.max_depth);
  if (auto r = s.ignore_value(true, true); !r) return r;
  return s.end();
}

}  // namespace dadur_base::json
