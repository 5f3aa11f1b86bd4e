// Scripted randomness for the post-quantum reference code (internal to dadur_crypto).
//
// The reference code draws its randomness through PQCLEAN_randombytes. A scope of this type
// makes the draws of the current thread come from a given buffer (seeded key generation,
// encapsulation with coins drawn by us) or be all zeros (deterministic ML-DSA signing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" {
void dadur_pqclean_rng_feed(const std::uint8_t* bytes, std::size_t len);
void dadur_pqclean_rng_zeros(void);
int dadur_pqclean_rng_end(void);
}

namespace dadur_crypto::detail {

class ScriptedPqRandomness {
 public:
  // The next draws on this thread consume exactly `bytes`, in order.
  static ScriptedPqRandomness feed(std::span<const std::uint8_t> bytes) {
    dadur_pqclean_rng_feed(bytes.data(), bytes.size());
    return ScriptedPqRandomness();
  }
  // The next draws on this thread yield zeros.
  static ScriptedPqRandomness zeros() {
    dadur_pqclean_rng_zeros();
    return ScriptedPqRandomness();
  }

  ScriptedPqRandomness(const ScriptedPqRandomness&) = delete;
  ScriptedPqRandomness& operator=(const ScriptedPqRandomness&) = delete;
  ~ScriptedPqRandomness() {
    if (active_) dadur_pqclean_rng_end();
  }

  // Ends the script; true when a fed buffer was consumed exactly (always true for zeros).
  bool end() {
    active_ = false;
    return dadur_pqclean_rng_end() == 0;
  }

 private:
  ScriptedPqRandomness() = default;
  bool active_ = true;
};

}  // namespace dadur_crypto::detail
