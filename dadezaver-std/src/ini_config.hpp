// The Python-style ini form of the configuration: a "dadezaver" section and one subsection per
// interface in double brackets. Line-based and forgiving: what it does not understand is skipped.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "dadezaver-std/src/config.hpp"

namespace dadezaver_std::ini_config {

// Always gives a Config; the error side exists for the loader's sake.
std::expected<config::Config, std::string> parse_ini(std::string_view text);

// True exactly for "1", "on", "On", "yes", "Yes", "true", "True".
bool parse_bool(std::string_view text);

}  // namespace dadezaver_std::ini_config
