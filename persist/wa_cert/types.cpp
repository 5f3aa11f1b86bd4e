#include "persist/wa_cert/types.hpp"

namespace dadur_persist::wa_cert::types {

namespace {
template <class E, std::size_t N>
std::optional<E> from_word(const std::array<std::string_view, N>& words, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}
}  // namespace

std::string_view to_string(WaRole role) { return WA_ROLE_WORDS[static_cast<std::size_t>(role)]; }
std::string_view to_string(TokenType type) { return TOKEN_TYPE_WORDS[static_cast<std::size_t>(type)]; }
std::optional<WaRole> wa_role_from(std::string_view text) { return from_word<WaRole>(WA_ROLE_WORDS, text); }
std::optional<TokenType> token_type_from(std::string_view text) {
  return from_word<TokenType>(TOKEN_TYPE_WORDS, text);
}

std::string to_json(const WaCert& cert) { return dadur_base::json::to_text(cert); }

std::expected<WaCert, std::string> from_json(std::string_view text) {
  auto cert = dadur_base::json::from_text<WaCert>(text);
  if (!cert) return std::unexpected(cert.error().to_string());
  return std::move(*cert);
}

}  // namespace dadur_persist::wa_cert::types
