// Text that must be shown whatever bytes it came from (file-system paths, received bytes):
// valid UTF-8 is kept, and each maximal invalid sequence becomes U+FFFD.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace dadur_base::utf8 {

std::string to_lossy(std::string_view bytes);

// The path's native bytes as text, invalid UTF-8 replaced by U+FFFD.
inline std::string path_to_lossy(const std::filesystem::path& path) { return to_lossy(path.native()); }

}  // namespace dadur_base::utf8
