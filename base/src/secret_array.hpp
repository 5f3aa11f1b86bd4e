// Fixed-size working copies of secrets (keys, seeds, shared secrets): wiped when released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/src/secret.hpp"

namespace dadur_base {

// A fixed-size byte array that overwrites itself when it is destroyed or assigned over.
// Copies are independent and each wipes itself.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  explicit SecretArray(std::span<const std::uint8_t, N> data) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = data[i];
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }
  ~SecretArray() { wipe(bytes_.data(), N); }

  static constexpr std::size_t size() noexcept { return N; }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::span<std::uint8_t, N> span() noexcept { return bytes_; }
  std::span<const std::uint8_t, N> span() const noexcept { return bytes_; }
  operator std::span<const std::uint8_t, N>() const noexcept { return bytes_; }
  operator std::span<const std::uint8_t>() const noexcept { return bytes_; }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }

  // Plain comparison (not constant-time): for tests and non-secret uses only.
  friend bool operator==(const SecretArray& a, const SecretArray& b) { return a.bytes_ == b.bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

}  // namespace dadur_base
