// Mesh link traffic and interface access codes, each next to the bare primitive work on the same
// bytes, measured interleaved in the same run so the ratio is not skewed by machine load:
//  - link data packets built and decrypted (431-byte plaintexts, MTU 500) against one 16-byte
//    draw from the same random source, OpenSSL AES-256-CBC encryption and decryption and two
//    HMAC-SHA256; bound: 85% of the bare rate or more;
//  - apply_ifac + verify_ifac of 480-byte packets against two bare Ed25519 signatures of the same
//    bytes; bound: 80% or more.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <cstdlib>

#include "dadezaver-core/src/ifac.hpp"
#include "dadezaver-core/src/link/link.hpp"
#include "dadezaver-core/src/traits.hpp"
#include "dadur-crypto/src/ed25519.hpp"

namespace {

using namespace dadezaver_core;
using Clock = std::chrono::steady_clock;
using dadur_base::Bytes;

dadur_base::ByteView payload_of(const Bytes& p) { return dadur_base::ByteView(p).subspan(19); }

// An established pair of links (the initiator's side is what the benchmark drives).
link::Link established_initiator(traits::RandomSource& rng) {
  Bytes seed(64, 5);
  auto dest_id = *identity::Identity::from_private_key_bytes(seed);
  link::Hash16 dest{};
  auto a = *link::Link::new_outgoing(dest, rng);
  auto req = a.build_link_request_packet(std::nullopt);
  if (!a.set_destination_keys(dest_id.ed25519_public())) std::abort();
  auto b = *link::Link::new_incoming(payload_of(req), a.link_id, dest, rng, std::nullopt);
  auto proof = *b.build_proof_packet(dest_id, b.mtu, 1);
  if (!a.process_proof(payload_of(proof))) std::abort();
  return a;
}

void bare_cbc_and_hmac(traits::RandomSource& rng, const std::array<std::uint8_t, 64>& key, const Bytes& plain,
                       Bytes& ct, Bytes& back) {
  std::array<std::uint8_t, 16> iv{};
  rng.fill(iv);
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data() + 32, iv.data());
  EVP_EncryptUpdate(ctx, ct.data(), &n1, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, ct.data() + n1, &n2);
  const int clen = n1 + n2;
  std::array<std::uint8_t, 32> tag{};
  unsigned int tl = 0;
  HMAC(EVP_sha256(), key.data(), 32, ct.data(), static_cast<std::size_t>(clen), tag.data(), &tl);
  HMAC(EVP_sha256(), key.data(), 32, ct.data(), static_cast<std::size_t>(clen), tag.data(), &tl);
  EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data() + 32, iv.data());
  EVP_DecryptUpdate(ctx, back.data(), &n1, ct.data(), clen);
  EVP_DecryptFinal_ex(ctx, back.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  benchmark::DoNotOptimize(tag);
  benchmark::DoNotOptimize(back.data());
}

void report(benchmark::State& state, const char* ours_name, double ours_ns, double bare_ns, std::uint64_t count,
            double bound) {
  const double ours_rate = count / (ours_ns / 1e9);
  const double bare_rate = count / (bare_ns / 1e9);
  state.counters[ours_name] = ours_rate;
  state.counters["bare/s"] = bare_rate;
  state.counters["ratio"] = ours_rate / bare_rate;
  state.counters["bound"] = bound;
}

void BM_LinkDataPacketBuildAndDecrypt(benchmark::State& state) {
  auto rng = *traits::SystemRandom::create();
  auto link = established_initiator(rng);
  const Bytes plain(431, 0x5A);
  Bytes out(512), ct(448), back(448);
  std::array<std::uint8_t, 64> key{};
  std::copy_n(link.derived_key->data(), 64, key.begin());
  double ours_ns = 0, bare_ns = 0;
  std::uint64_t count = 0;
  constexpr int BATCH = 64;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < BATCH; ++i) {
      auto pkt = link.build_data_packet_with_context(plain, 0, rng);
      if (!pkt || pkt->size() > 500) std::abort();
      auto n = link.decrypt(payload_of(*pkt), out);
      if (!n || *n != 431) std::abort();
    }
    auto t1 = Clock::now();
    for (int i = 0; i < BATCH; ++i) bare_cbc_and_hmac(rng, key, plain, ct, back);
    auto t2 = Clock::now();
    ours_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    bare_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    count += BATCH;
  }
  report(state, "packets/s", ours_ns, bare_ns, count, 0.85);
}
BENCHMARK(BM_LinkDataPacketBuildAndDecrypt)->Unit(benchmark::kMillisecond);

void BM_IfacApplyAndVerify(benchmark::State& state) {
  auto cfg = *ifac::IfacConfig::create(dadur_base::as_bytes("bench"), dadur_base::as_bytes("pass"), 16);
  Bytes packet(480, 0x21);
  packet[0] = 0x00;
  auto signer = *dadur_crypto::Ed25519Signer::from_seed(Bytes(32, 9));
  double ours_ns = 0, bare_ns = 0;
  std::uint64_t count = 0;
  constexpr int BATCH = 32;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < BATCH; ++i) {
      auto frame = cfg.apply_ifac(packet);
      auto plain = cfg.verify_ifac(*frame);
      if (!plain || plain->size() != 480) std::abort();
    }
    auto t1 = Clock::now();
    for (int i = 0; i < BATCH; ++i) {
      benchmark::DoNotOptimize(signer.sign(packet));
      benchmark::DoNotOptimize(signer.sign(packet));
    }
    auto t2 = Clock::now();
    ours_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    bare_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    count += BATCH;
  }
  report(state, "frames/s", ours_ns, bare_ns, count, 0.80);
}
BENCHMARK(BM_IfacApplyAndVerify)->Unit(benchmark::kMillisecond);

}  // namespace
