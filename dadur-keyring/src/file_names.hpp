// Names that the keyring turns into file names inside a key or storage directory.
#pragma once

#include <expected>
#include <string_view>

#include "dadur-keyring/src/error.hpp"

namespace dadur_keyring {

// An alias becomes part of a file name in its directory; one holding a path separator or a NUL
// byte would name a file elsewhere, and is refused with InvalidConfiguration.
std::expected<void, KeyringError> check_alias_for_file_name(std::string_view alias);

}  // namespace dadur_keyring
