// Helpers shared by the keyring tests: independent checks through the openssl command and
// pyca/cryptography, and a log observer.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/log.hpp"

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

// Collects the log records of one target prefix while alive.
class LogCapture {
 public:
  explicit LogCapture(std::string target_prefix);
  ~LogCapture();
  std::vector<dadur_base::log::Record> records() const;
  // The first record with this message, or nullptr.
  bool has(std::string_view message) const;
  std::string fields_of(std::string_view message) const;

 private:
  std::string prefix_;
  int token_;
  mutable std::mutex mutex_;
  std::vector<dadur_base::log::Record> records_;
};

}  // namespace keyring_test
