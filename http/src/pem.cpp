#include "http/src/pem.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

namespace dadur_http::pem {

std::string openssl_error_text(std::string_view when_none) {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(when_none) : out;
}

namespace {

std::string openssl_error_text() { return pem::openssl_error_text("malformed PEM"); }

struct Block {
  std::string name;
  Der der;
};

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Reads every PEM block in order; stops quietly at the end of the text.
std::expected<std::vector<Block>, std::string> blocks(std::string_view text) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  std::vector<Block> out;
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return std::unexpected(openssl_error_text());
    }
    Block b;
    b.name = name;
    b.der.assign(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

std::expected<std::vector<Der>, std::string> certificates(std::string_view pem_text) {
  auto all = blocks(pem_text);
  if (!all) return std::unexpected(all.error());
  std::vector<Der> out;
  for (auto& b : *all) {
    if (b.name != "CERTIFICATE" && b.name != "X509 CERTIFICATE" && b.name != "TRUSTED CERTIFICATE") continue;
    const unsigned char* p = b.der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(b.der.size()));
    if (x == nullptr) return std::unexpected(openssl_error_text());
    X509_free(x);
    out.push_back(std::move(b.der));
  }
  return out;
}

std::expected<std::optional<Der>, std::string> first_private_key(std::string_view pem_text) {
  auto all = blocks(pem_text);
  if (!all) return std::unexpected(all.error());
  for (auto& b : *all) {
    EVP_PKEY* key = nullptr;
    const unsigned char* p = b.der.data();
    const long len = static_cast<long>(b.der.size());
    if (b.name == "PRIVATE KEY") {
      PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
      if (info != nullptr) {
        key = EVP_PKCS82PKEY(info);
        PKCS8_PRIV_KEY_INFO_free(info);
      }
    } else if (b.name == "RSA PRIVATE KEY") {
      key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
    } else if (b.name == "EC PRIVATE KEY") {
      key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
    } else {
      continue;
    }
    if (key == nullptr) return std::unexpected(openssl_error_text());
    // PKCS#8 for every kind, which d2i_AutoPrivateKey reads back.
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    EVP_PKEY_free(key);
    if (info == nullptr) return std::unexpected(openssl_error_text());
    unsigned char* out = nullptr;
    int n = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (n <= 0) return std::unexpected(openssl_error_text());
    Der der(out, out + n);
    OPENSSL_clear_free(out, static_cast<std::size_t>(n));
    return std::optional<Der>(std::move(der));
  }
  return std::optional<Der>{};
}

}  // namespace dadur_http::pem
