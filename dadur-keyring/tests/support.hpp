// Helpers shared by the keyring tests: independent checks through the openssl command and
// pyca/cryptography, and a log observer.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/log.hpp"
#include "testing/src/log_capture.hpp"

namespace keyring_test {

using dadur_base::Bytes;
using dadur_base::ByteView;

Bytes from_hex(std::string_view hex);
void write_file(const std::filesystem::path& path, ByteView data);
Bytes read_file(const std::filesystem::path& path);
unsigned file_mode(const std::filesystem::path& path);

// Asks the openssl command whether `der_signature` is a valid ECDSA P-256 / SHA-256 signature
// of `message` under the 65-byte uncompressed point.
bool openssl_verifies_p256(ByteView point, ByteView message, ByteView der_signature);

// The keyring tests capture one target prefix with the filter at "trace":
// LogCapture logs("dadur_keyring::storage", "trace").
using dadur_testing::LogCapture;

}  // namespace keyring_test
