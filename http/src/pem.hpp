// PEM files as the server and client take them: certificates and private keys in DER.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dadur_http::pem {

using Der = std::vector<std::uint8_t>;

// Every CERTIFICATE block, in file order (an empty list when there is none). Other blocks are
// skipped; a malformed block is an error carrying the PEM reader's text.
std::expected<std::vector<Der>, std::string> certificates(std::string_view pem_text);

// The first private key block (PKCS#8 "PRIVATE KEY", PKCS#1 "RSA PRIVATE KEY" or SEC1
// "EC PRIVATE KEY"), re-encoded as DER that the server and client accept; none when the text
// holds no key. A malformed key block is an error.
std::expected<std::optional<Der>, std::string> first_private_key(std::string_view pem_text);

// Drains the calling thread's TLS library error queue into one text, entries joined by "; ";
// `when_none` when the queue was empty.
std::string openssl_error_text(std::string_view when_none);

}  // namespace dadur_http::pem
