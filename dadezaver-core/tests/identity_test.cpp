#include <gtest/gtest.h>

#include <array>
#include <vector>

#include <fmt/format.h>

#include "dadezaver-core/src/announce.hpp"
#include "dadezaver-core/src/destination.hpp"
#include "dadezaver-core/src/identity.hpp"
#include "dadezaver-core/tests/python_ref.hpp"
#include "dadezaver-core/tests/test_util.hpp"
#include "dadur-crypto/src/ed25519.hpp"

namespace {

using namespace dadezaver_core;
using dadezaver_core::testutil::hex;
using dadezaver_core::testutil::run_ref;
using dadezaver_core::testutil::trim;
using dadezaver_core::testutil::unhex;
using dadur_base::Bytes;
using identity::Identity;
using identity::IdentityError;

Bytes counting(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

std::array<std::uint8_t, 32> not_a_point() {
  std::array<std::uint8_t, 32> v{};
  for (int k = 2; k < 256; ++k) {
    v.fill(0);
    v[0] = static_cast<std::uint8_t>(k);
    if (!dadur_crypto::ed25519::point_decodes(v)) return v;
  }
  ADD_FAILURE() << "no non-point found";
  return v;
}

TEST(Identity, GenerateLoadAndErrors) {
  traits::DeterministicRandom rng;
  auto id = Identity::generate(rng);
  ASSERT_TRUE(id);
  auto priv = id->private_key_bytes();
  ASSERT_TRUE(priv);
  EXPECT_EQ(Bytes(priv->data(), priv->data() + 64), counting(64));
  EXPECT_EQ(id->hash(), Identity::compute_hash(id->x25519_public(), id->ed25519_public()));
  // The Python model derives the same public keys and hash from the same 64 bytes.
  EXPECT_EQ(trim(run_ref("i = r.Identity(bytes(range(64)))\nprint(i.public.hex(), i.hash.hex())")),
            hex(id->public_key_bytes()) + " " + hex(id->hash()));

  for (std::size_t n : {63u, 65u}) {
    EXPECT_EQ(Identity::from_private_key_bytes(Bytes(n)).error(), IdentityError::InvalidKeyLength);
    EXPECT_EQ(Identity::from_public_key_bytes(Bytes(n)).error(), IdentityError::InvalidKeyLength);
  }
  auto bad = not_a_point();
  EXPECT_EQ(Identity::from_public_keys(id->x25519_public(), bad).error(), IdentityError::InvalidKeyLength);

  auto pub = Identity::from_public_key_bytes(id->public_key_bytes());
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->hash(), id->hash());
  EXPECT_EQ(pub->private_key_bytes().error(), IdentityError::NoPrivateKey);
  EXPECT_EQ(pub->sign(Bytes{1}).error(), IdentityError::NoPrivateKey);
  std::array<std::uint8_t, 32> ph{};
  EXPECT_EQ(pub->create_proof(ph).error(), IdentityError::NoPrivateKey);

  auto sig = id->sign(dadur_base::as_bytes("hello"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(pub->verify(dadur_base::as_bytes("hello"), *sig));
  EXPECT_FALSE(pub->verify(dadur_base::as_bytes("hellO"), *sig));
  EXPECT_FALSE(pub->verify(dadur_base::as_bytes("hello"), dadur_base::ByteView(*sig).first(63)));

  ph.fill(0x42);
  auto proof = id->create_proof(ph);
  ASSERT_TRUE(proof);
  EXPECT_TRUE(pub->verify_proof(*proof, ph));
  std::array<std::uint8_t, 32> other = ph;
  other[0] ^= 1;
  EXPECT_FALSE(pub->verify_proof(*proof, other));
  EXPECT_FALSE(pub->verify_proof(dadur_base::ByteView(*proof).subspan(32), ph));
}

TEST(Identity, DecryptsPythonPayloadsToIdentityAndRatchet) {
  auto id = Identity::from_private_key_bytes(counting(64, 100));
  ASSERT_TRUE(id);
  std::vector<identity::RatchetEntry> ratchets;
  for (std::uint8_t k : {0x21, 0x22, 0x23}) {
    Bytes secret(32, k);
    ratchets.push_back(*identity::RatchetEntry::from_private(std::span<const std::uint8_t, 32>(secret.data(), 32), 0));
  }
  const std::string script =
      "i = r.Identity(bytes(range(100, 164)))\n"
      "pt = b'hello mesh ' * 5\n"
      "a = r.encrypt_to(i.x_pub, i.hash, bytes([7]) * 32, bytes([9]) * 16, pt)\n"
      "b = r.encrypt_to(r.x25519_pub(bytes([0x22]) * 32), i.hash, bytes([8]) * 32, bytes([10]) * 16, pt)\n"
      "print(a.hex(), b.hex(), pt.hex())\n";
  auto out = trim(run_ref(script));
  auto first = out.find(' '), second = out.rfind(' ');
  auto to_id = unhex(out.substr(0, first));
  auto to_ratchet = unhex(out.substr(first + 1, second - first - 1));
  auto pt = unhex(out.substr(second + 1));

  auto a = id->decrypt_with_ratchets(to_id, ratchets, true);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->plaintext, pt);
  EXPECT_FALSE(a->ratchet_id);
  EXPECT_EQ(id->decrypt_with_ratchets(to_id, ratchets, false).error(), IdentityError::DecryptionFailed);

  auto b = id->decrypt_with_ratchets(to_ratchet, ratchets, false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->plaintext, pt);
  ASSERT_TRUE(b->ratchet_id);
  EXPECT_EQ(*b->ratchet_id, ratchets[1].id());

  EXPECT_EQ(id->decrypt_with_ratchets(dadur_base::ByteView(to_id).first(95), ratchets, true).error(),
            IdentityError::DecryptionFailed);
  auto flipped = to_id;
  flipped[40] ^= 1;
  EXPECT_EQ(id->decrypt_with_ratchets(flipped, ratchets, true).error(), IdentityError::DecryptionFailed);
}

TEST(Destination, HashesAndConstruction) {
  using namespace destination;
  auto nh = Destination::compute_name_hash("app", {"a", "b"});
  auto full = crypto::hashes::sha256(dadur_base::as_bytes("app.a.b"));
  EXPECT_EQ(Bytes(nh.begin(), nh.end()), Bytes(full.begin(), full.begin() + 10));
  auto bare = Destination::compute_name_hash("app", {});
  auto app = crypto::hashes::sha256(dadur_base::as_bytes("app"));
  EXPECT_EQ(Bytes(bare.begin(), bare.end()), Bytes(app.begin(), app.begin() + 10));

  auto id = *Identity::from_private_key_bytes(counting(64));
  EXPECT_EQ(Destination::create(id, Direction::In, DestinationType::Plain, "app", {}).error(),
            DestinationError::PlainWithIdentity);
  EXPECT_EQ(Destination::create(std::nullopt, Direction::Out, DestinationType::Single, "app", {}).error(),
            DestinationError::OutboundWithoutIdentity);
  auto plain = Destination::create(std::nullopt, Direction::Out, DestinationType::Plain, "app", {"x"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->hash.bytes, crypto::hashes::truncated_hash(plain->name_hash));
  EXPECT_EQ(to_string(DestinationError::RatchetSignatureInvalid), "Ed25519 signature verification failed");
  EXPECT_EQ(plain->hash.debug(), "DestinationHash(" + hex(plain->hash.bytes) + ")");

  DestinationHash given;
  given.bytes.fill(0xAB);
  auto ex = Destination::with_explicit_hash(id, Direction::In, DestinationType::Single, "app", {}, given);
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->hash, given);
  traits::DeterministicRandom rng;
  EXPECT_EQ(ex->announce(std::nullopt, rng, 0).error(), announce::AnnounceError::ExplicitHashCannotAnnounce);
  auto group = *Destination::create(id, Direction::Out, DestinationType::Group, "app", {});
  EXPECT_EQ(group.announce(std::nullopt, rng, 0).error(), announce::AnnounceError::OnlySingleCanAnnounce);
  auto out = *Destination::create(id, Direction::Out, DestinationType::Single, "app", {});
  EXPECT_EQ(out.announce(std::nullopt, rng, 0).error(), announce::AnnounceError::WrongDirection);
  EXPECT_EQ(out.enable_ratchets().error(), DestinationError::RatchetsOnOutDestination);

  auto noid = *Destination::create(std::nullopt, Direction::In, DestinationType::Single, "app", {});
  EXPECT_EQ(noid.decrypt(Bytes(100)).error(), DestinationError::NoIdentity);
  EXPECT_FALSE(noid.serialize_ratchets_signed());
  EXPECT_EQ(noid.load_ratchets_signed(Bytes{0x82, 0}).error(), DestinationError::NoIdentity);
}

TEST(Destination, RatchetRotationAndEnforcement) {
  using namespace destination;
  auto id = *Identity::from_private_key_bytes(counting(64, 3));
  auto d = *Destination::create(id, Direction::In, DestinationType::Single, "app", {"r"});
  ASSERT_TRUE(d.enable_ratchets());
  traits::DeterministicRandom rng;
  auto p = d.announce(std::nullopt, rng, 1'799'999);
  ASSERT_TRUE(p);
  EXPECT_TRUE(d.ratchets.empty());
  EXPECT_FALSE(p->context_flag);
  p = d.announce(std::nullopt, rng, 1'800'000);
  ASSERT_TRUE(p);
  ASSERT_EQ(d.ratchets.size(), 1u);
  EXPECT_TRUE(p->context_flag);
  EXPECT_TRUE(d.ratchets_dirty);
  // A clock behind latest_ratchet_ms counts as no time elapsed.
  ASSERT_TRUE(d.announce(std::nullopt, rng, 5));
  EXPECT_EQ(d.ratchets.size(), 1u);

  // Retained-ratchet limit: the oldest entries go.
  d.retained_ratchets = 3;
  for (int i = 2; i <= 5; ++i) ASSERT_TRUE(d.announce(std::nullopt, rng, 1'800'000ull * i));
  EXPECT_EQ(d.ratchets.size(), 3u);
  EXPECT_EQ(d.ratchets.front().created_ms, 1'800'000ull * 5);

  // Enforcement: identity-key payloads refused, ratchet payloads accepted with their id.
  d.enforce_ratchets = true;
  const auto& second = d.ratchets[1];
  const std::string script = "i = r.Identity(bytes(range(3, 67)))\n"
                             "print(r.encrypt_to(i.x_pub, i.hash, bytes([1]) * 32, bytes(16), b'abc').hex(),"
                             " r.encrypt_to(h('" + hex(second.public_key) +
                             "'), i.hash, bytes([2]) * 32, bytes(16), b'xyz').hex())\n";
  auto out = trim(run_ref(script));
  auto sp = out.find(' ');
  EXPECT_EQ(d.decrypt(unhex(out.substr(0, sp))).error(), DestinationError::RatchetRequired);
  auto ok = d.decrypt(unhex(out.substr(sp + 1)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->plaintext, dadur_base::to_bytes("xyz"));
  EXPECT_EQ(*ok->ratchet_id, second.id());
}

TEST(Destination, RetainsAtMost512Ratchets) {
  using namespace destination;
  auto d = *Destination::create(*Identity::from_private_key_bytes(counting(64)), Direction::In,
                                DestinationType::Single, "app", {});
  ASSERT_TRUE(d.enable_ratchets());
  traits::DeterministicRandom rng;
  for (std::uint64_t i = 1; i <= 513; ++i) ASSERT_TRUE(d.announce(std::nullopt, rng, i * d.ratchet_interval_ms));
  EXPECT_EQ(d.ratchets.size(), 512u);
  EXPECT_EQ(d.ratchets.back().created_ms, 2 * d.ratchet_interval_ms);
}

TEST(Destination, SignedRatchetList) {
  using namespace destination;
  auto id = *Identity::from_private_key_bytes(counting(64, 50));
  auto d = *Destination::create(id, Direction::In, DestinationType::Single, "app", {});
  auto empty = d.serialize_ratchets_signed();
  ASSERT_TRUE(empty);
  Bytes e(empty->data(), empty->data() + empty->size());
  EXPECT_EQ(hex(dadur_base::ByteView(e).last(4)), "c5000190");

  for (int i = 0; i < 16; ++i) {
    Bytes secret(32, static_cast<std::uint8_t>(0x40 + i));
    d.ratchets.push_back(*identity::RatchetEntry::from_private(std::span<const std::uint8_t, 32>(secret.data(), 32), 9));
  }
  auto list = d.serialize_ratchets_signed();
  ASSERT_TRUE(list);
  Bytes ours(list->data(), list->data() + list->size());
  // Byte-identical to the Python model's list (Ed25519 signatures are deterministic).
  auto py = trim(run_ref("i = r.Identity(bytes(range(50, 114)))\n"
                         "print(r.signed_ratchet_list(i, [bytes([0x40 + k]) * 32 for k in range(16)]).hex())\n"));
  EXPECT_EQ(hex(ours), py);
  EXPECT_EQ(hex(dadur_base::ByteView(ours).subspan(1 + 10 + 66 + 9 + 3, 3)), "dc0010");

  auto fresh = *Destination::create(id, Direction::In, DestinationType::Single, "app", {});
  auto n = fresh.load_ratchets_signed(ours);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 16u);
  EXPECT_TRUE(fresh.ratchets_enabled);
  EXPECT_EQ(fresh.ratchets[3].public_key, d.ratchets[3].public_key);
  EXPECT_EQ(fresh.ratchets[3].created_ms, 0u);

  // "ratchets" before "signature" is accepted.
  const std::size_t sig_part = 1 + 10 + 66;
  Bytes swapped = {0x82};
  swapped.insert(swapped.end(), ours.begin() + sig_part, ours.end());
  swapped.insert(swapped.end(), ours.begin() + 1, ours.begin() + sig_part);
  EXPECT_EQ(*fresh.load_ratchets_signed(swapped), 16u);

  auto flipped = ours;
  flipped[20] ^= 1;
  EXPECT_EQ(fresh.load_ratchets_signed(flipped).error(), DestinationError::RatchetSignatureInvalid);

  // A 31-byte element is refused; an empty array loads 0 and leaves the flag as it was.
  auto build = [&](const Bytes& inner) {
    auto sig = *id.sign(inner);
    Bytes out = {0x82, 0xA9};
    for (char c : std::string("signature")) out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0xC4);
    out.push_back(0x40);
    out.insert(out.end(), sig.begin(), sig.end());
    out.push_back(0xA8);
    for (char c : std::string("ratchets")) out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0xC4);
    out.push_back(static_cast<std::uint8_t>(inner.size()));
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
  };
  Bytes short_elem = {0x91, 0xC4, 0x1F};
  short_elem.insert(short_elem.end(), 31, 1);
  auto before = fresh.ratchets.size();
  EXPECT_EQ(fresh.load_ratchets_signed(build(short_elem)).error(), DestinationError::InvalidRatchetData);
  EXPECT_EQ(fresh.ratchets.size(), before);
  // A huge declared count is refused without reserving for it.
  EXPECT_EQ(fresh.load_ratchets_signed(build(Bytes{0xDD, 0xFF, 0xFF, 0xFF, 0xFF})).error(),
            DestinationError::InvalidRatchetData);
  auto zero = *Destination::create(id, Direction::In, DestinationType::Single, "app", {});
  EXPECT_EQ(*zero.load_ratchets_signed(build(Bytes{0x90})), 0u);
  EXPECT_FALSE(zero.ratchets_enabled);
  EXPECT_EQ(zero.load_ratchets_signed(Bytes{0x81}).error(), DestinationError::InvalidRatchetData);

  Bytes four = {1, 2, 3, 4, 5, 6};
  std::size_t cur = 3;
  EXPECT_FALSE(read_be_u32(four, cur));
  EXPECT_EQ(cur, 3u);
  cur = 1;
  EXPECT_EQ(*read_be_u32(four, cur), 0x02030405u);
  EXPECT_EQ(cur, 5u);
}

TEST(Announce, MatchesPythonAndValidatesBothWays) {
  using namespace destination;
  auto id = *Identity::from_private_key_bytes(counting(64, 10));
  struct Case { bool ratchet; std::size_t app_len; };
  for (auto c : {Case{false, 0}, Case{false, 330}, Case{true, 0}, Case{true, 298}}) {
    auto d = *Destination::create(id, Direction::In, DestinationType::Single, "dzvtest", {"echo"});
    if (c.ratchet) {
      ASSERT_TRUE(d.enable_ratchets());
    }
    Bytes app(c.app_len, 0x61);
    traits::DeterministicRandom rng(0x30);
    const std::uint64_t now = 1'800'000 + 256'999;
    auto p = d.announce(c.app_len ? std::optional<dadur_base::ByteView>(app) : std::nullopt, rng, now);
    ASSERT_TRUE(p);
    Bytes buf(500);
    auto n = packet::Packet::pack(*p, buf);
    ASSERT_TRUE(n) << "fits a 500-byte buffer";
    buf.resize(*n);
    // Python, from the same identity and random bytes: ratchet secret 0x30.., then 16 bytes.
    std::string script = "i = r.Identity(bytes(range(10, 74)))\n"
                         "nh = r.name_hash('dzvtest', ['echo'])\n";
    if (c.ratchet) {
      script += "rp = r.x25519_pub(bytes(range(0x30, 0x50)))\nrnd = bytes(range(0x50, 0x60))\n";
    } else {
      script += "rp = None\nrnd = bytes(range(0x30, 0x40))\n";
    }
    script += "pkt = r.announce_packet(i, nh, rnd, " + std::to_string(now) + ", b'a' * " + std::to_string(c.app_len) +
              ", rp)\nprint(pkt.hex(), r.validate_announce(h('" + hex(buf) + "')))\n";
    auto out = trim(run_ref(script));
    EXPECT_EQ(out, hex(buf) + " ok");

    auto parsed = announce::ReceivedAnnounce::from_packet(*packet::Packet::unpack(buf));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->validate());
    EXPECT_EQ(parsed->ratchet.has_value(), c.ratchet);
    EXPECT_EQ(parsed->app_data.size(), c.app_len);
    EXPECT_EQ(announce::emission_from_blob(parsed->random_hash), now / 1000);
  }
  // 331 bytes of app data no longer fit the 500-byte announce buffer.
  auto d = *Destination::create(id, Direction::In, DestinationType::Single, "dzvtest", {"echo"});
  traits::DeterministicRandom rng;
  Bytes app(331, 1);
  auto p = d.announce(dadur_base::ByteView(app), rng, 0);
  Bytes buf(500);
  EXPECT_EQ(packet::Packet::pack(*p, buf).error(), packet::PacketError::TooShort);
}

TEST(Announce, ParsingAndValidationErrors) {
  using namespace destination;
  auto id = *Identity::from_private_key_bytes(counting(64, 10));
  auto d = *Destination::create(id, Direction::In, DestinationType::Single, "dzvtest", {"echo"});
  traits::DeterministicRandom rng;
  auto p = *d.announce(std::nullopt, rng, 256'999);
  auto parsed = *announce::ReceivedAnnounce::from_packet(p);
  EXPECT_EQ(hex(dadur_base::ByteView(parsed.random_hash).subspan(5)), "0000000100");
  EXPECT_EQ(parsed.debug(), fmt::format("ReceivedAnnounce {{ destination_hash: [{:02x}, {:02x}, {:02x}, {:02x}], "
                                        "has_ratchet: false, app_data_len: 0 }}",
                                        p.destination_hash[0], p.destination_hash[1], p.destination_hash[2],
                                        p.destination_hash[3]));

  auto data = p;
  data.packet_type = packet::PacketType::Data;
  EXPECT_EQ(announce::ReceivedAnnounce::from_packet(data).error(), announce::AnnounceError::NotAnnounce);
  auto payload = Bytes(p.data.as_slice().begin(), p.data.as_slice().end());
  auto with_payload = [&](Bytes b, bool ctx) {
    auto q = p;
    q.data = packet::PacketData::heap(std::move(b));
    q.context_flag = ctx;
    return q;
  };
  EXPECT_EQ(announce::ReceivedAnnounce::from_packet(with_payload(Bytes(147), false)).error(),
            announce::AnnounceError::PayloadTooShort);
  EXPECT_TRUE(announce::ReceivedAnnounce::from_packet(with_payload(Bytes(148), false)));
  EXPECT_EQ(announce::ReceivedAnnounce::from_packet(with_payload(Bytes(179), true)).error(),
            announce::AnnounceError::PayloadTooShort);
  EXPECT_TRUE(announce::ReceivedAnnounce::from_packet(with_payload(Bytes(180), true))->ratchet);

  struct Mut { const char* name; std::size_t at; bool flip_ctx; announce::AnnounceError want; };
  Bytes long_payload = payload;
  long_payload.insert(long_payload.end(), 40, 0x55);
  for (auto m : {Mut{"signature", 100, false, announce::AnnounceError::InvalidSignature},
                 Mut{"ed25519 half", 40, false, announce::AnnounceError::HashMismatch},
                 Mut{"name hash", 70, false, announce::AnnounceError::HashMismatch}}) {
    auto b = payload;
    b[m.at] ^= 0x01;
    auto a = *announce::ReceivedAnnounce::from_packet(with_payload(b, false));
    EXPECT_EQ(a.validate().error(), m.want) << m.name;
  }
  auto ctx = *announce::ReceivedAnnounce::from_packet(with_payload(long_payload, true));
  EXPECT_EQ(ctx.validate().error(), announce::AnnounceError::InvalidSignature);

  std::vector<announce::RandomHash> blobs(3);
  blobs[0][9] = 5;
  blobs[1][9] = 9;
  blobs[2][9] = 7;
  EXPECT_EQ(announce::max_emission_from_blobs(blobs), 9u);
  EXPECT_EQ(announce::max_emission_from_blobs({}), 0u);
}

}  // namespace
