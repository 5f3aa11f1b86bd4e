#include "dadur-keyring/src/file_names.hpp"

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"

namespace dadur_keyring {

std::expected<void, KeyringError> check_alias_for_file_name(std::string_view alias) {
  if (alias.find('/') != std::string_view::npos || alias.find('\0') != std::string_view::npos)
    return std::unexpected(KeyringError::invalid_configuration(
        fmt::format("alias {} cannot be part of a file name", dadur_base::debug_quote(alias))));
  return {};
}

}  // namespace dadur_keyring
