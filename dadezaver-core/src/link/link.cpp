#include "dadezaver-core/src/link/link.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "base/src/log.hpp"
#include "dadezaver-core/src/crypto/hashes.hpp"
#include "dadezaver-core/src/crypto/hkdf_impl.hpp"
#include "dadezaver-core/src/crypto/token.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/x25519.hpp"

namespace dadezaver_core::link {
namespace {

constexpr std::string_view LOG_TARGET = "dadezaver_core::link";
constexpr std::uint8_t CTX_LRPROOF = 0xFF;
constexpr std::uint8_t CTX_LRRTT = 0xFE;
constexpr std::uint8_t CTX_KEEPALIVE = 0xFA;
constexpr std::uint8_t CTX_LINKCLOSE = 0xFC;

LinkError::Kind map_token_failure(crypto::token::TokenFailure f) {
  switch (f) {
    case crypto::token::TokenFailure::TooShort: return LinkError::Kind::KeyExchangeFailed;
    case crypto::token::TokenFailure::Unauthenticated: return LinkError::Kind::InvalidProof;
    case crypto::token::TokenFailure::DecryptionFailed: return LinkError::Kind::KeyExchangeFailed;
  }
  return LinkError::Kind::KeyExchangeFailed;
}

}  // namespace

std::string LinkId::to_string() const { return dadur_base::hex::encode(bytes); }
std::string LinkId::debug() const { return "LinkId(" + to_string() + ")"; }

std::string_view to_string(LinkState s) {
  switch (s) {
    case LinkState::Pending: return "Pending";
    case LinkState::Handshake: return "Handshake";
    case LinkState::Active: return "Active";
    case LinkState::Stale: return "Stale";
    case LinkState::Closed: return "Closed";
  }
  return "Pending";
}

std::string LinkPhase::debug() const {
  switch (tag) {
    case Tag::PendingOutgoing: return fmt::format("PendingOutgoing {{ created_at_ms: {} }}", at_ms);
    case Tag::PendingIncoming: return fmt::format("PendingIncoming {{ proof_sent_at_ms: {} }}", at_ms);
    case Tag::Established: return "Established";
  }
  return "Established";
}

std::string LinkError::to_string() const {
  switch (kind) {
    case Kind::InvalidState: return "invalid state for operation";
    case Kind::InvalidProof: return "invalid proof received";
    case Kind::KeyExchangeFailed: return "key exchange failed";
    case Kind::NoDestination: return "no destination";
    case Kind::InvalidRequest: return "invalid link request data";
    case Kind::NoIdentity: return "no identity to sign with";
    case Kind::InvalidRtt: return "invalid RTT packet";
    case Kind::NotFound: return "link not found";
    case Kind::UnsupportedMode: return "unsupported link encryption mode";
    case Kind::Busy: return "busy";
    case Kind::PacingDelay: return fmt::format("pacing delay until {}ms", ready_at_ms);
    case Kind::DestinationNotRegistered: return "destination not registered on this node";
  }
  return "invalid state for operation";
}

std::string LinkError::debug() const {
  switch (kind) {
    case Kind::InvalidState: return "InvalidState";
    case Kind::InvalidProof: return "InvalidProof";
    case Kind::KeyExchangeFailed: return "KeyExchangeFailed";
    case Kind::NoDestination: return "NoDestination";
    case Kind::InvalidRequest: return "InvalidRequest";
    case Kind::NoIdentity: return "NoIdentity";
    case Kind::InvalidRtt: return "InvalidRtt";
    case Kind::NotFound: return "NotFound";
    case Kind::UnsupportedMode: return "UnsupportedMode";
    case Kind::Busy: return "Busy";
    case Kind::PacingDelay: return fmt::format("PacingDelay {{ ready_at_ms: {} }}", ready_at_ms);
    case Kind::DestinationNotRegistered: return "DestinationNotRegistered";
  }
  return "InvalidState";
}

std::string_view to_string(LinkCloseReason r) {
  switch (r) {
    case LinkCloseReason::Normal: return "Normal";
    case LinkCloseReason::Timeout: return "Timeout";
    case LinkCloseReason::InvalidProof: return "InvalidProof";
    case LinkCloseReason::PeerClosed: return "PeerClosed";
    case LinkCloseReason::Stale: return "Stale";
    case LinkCloseReason::ChannelExhausted: return "ChannelExhausted";
  }
  return "Normal";
}

std::array<std::uint8_t, 3> mtu_signalling_bytes(std::uint32_t mtu, std::uint8_t mode) {
  const std::uint32_t v = (static_cast<std::uint32_t>(mode & 0x07) << 21) | (mtu & 0x1FFFFF);
  return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::uint8_t signalled_mode(std::span<const std::uint8_t, 3> b) { return static_cast<std::uint8_t>(b[0] >> 5); }

std::uint32_t signalled_mtu(std::span<const std::uint8_t, 3> b) {
  return (static_cast<std::uint32_t>(b[0] & 0x1F) << 16) | (static_cast<std::uint32_t>(b[1]) << 8) | b[2];
}

std::expected<void, LinkError> Link::fresh_keys(traits::RandomSource& rng) {
  dadur_base::SecretArray<32> x_secret;
  rng.fill(x_secret.span());
  auto x_pub = identity::x25519_public_from_secret(x_secret);
  dadur_base::SecretArray<32> seed;
  rng.fill(seed.span());
  auto signing = identity::Ed25519SigningKey::from_seed(seed);
  if (!x_pub || !signing) return std::unexpected(LinkError(LinkError::Kind::KeyExchangeFailed));
  own_x25519_secret = x_secret;
  own_x25519_public = *x_pub;
  own_verifying_key = signing->public_key();
  own_signing_key = std::move(*signing);
  return {};
}

std::expected<Link, LinkError> Link::new_outgoing(const Hash16& destination_hash, traits::RandomSource& rng) {
  Link l;
  if (auto r = l.fresh_keys(rng); !r) return std::unexpected(r.error());
  l.destination_hash = destination_hash;
  l.initiator = true;
  return l;
}

std::expected<Link, LinkError> Link::new_incoming(dadur_base::ByteView payload, const LinkId& link_id,
                                                  const Hash16& destination_hash, traits::RandomSource& rng,
                                                  std::optional<std::uint32_t> mtu_limit) {
  if (payload.size() < 64) return std::unexpected(LinkError(LinkError::Kind::InvalidRequest));
  std::uint32_t mtu = DEFAULT_MTU;
  if (payload.size() >= 67) {
    auto sig = payload.subspan<64, 3>();
    if (signalled_mode(sig) != LINK_MODE_AES256_CBC) return std::unexpected(LinkError(LinkError::Kind::UnsupportedMode));
    mtu = std::max(signalled_mtu(sig), DEFAULT_MTU);
    if (mtu_limit && *mtu_limit < mtu) mtu = *mtu_limit;
  }
  auto peer_ed = payload.subspan<32, 32>();
  if (!dadur_crypto::ed25519::point_decodes(peer_ed)) return std::unexpected(LinkError(LinkError::Kind::InvalidRequest));
  Link l;
  if (auto r = l.fresh_keys(rng); !r) return std::unexpected(r.error());
  Key32 px{}, pe{};
  std::copy_n(payload.begin(), 32, px.begin());
  std::copy(peer_ed.begin(), peer_ed.end(), pe.begin());
  l.peer_x25519_public = px;
  l.peer_verifying_key = pe;
  l.link_id = link_id;
  l.destination_hash = destination_hash;
  l.mtu = mtu;
  l.initiator = false;
  return l;
}

std::expected<void, LinkError> Link::regenerate_ephemeral_keys(traits::RandomSource& rng) { return fresh_keys(rng); }

LinkId Link::calculate_link_id(dadur_base::ByteView packet) {
  LinkId id;
  if (packet.empty()) return id;
  const std::size_t skip = (packet[0] & 0x40) ? 18 : 2;
  dadur_base::Bytes hashable;
  hashable.reserve(82);
  hashable.push_back(static_cast<std::uint8_t>(packet[0] & 0x0F));
  if (packet.size() > skip) hashable.insert(hashable.end(), packet.begin() + static_cast<std::ptrdiff_t>(skip), packet.end());
  if (hashable.size() > 82) hashable.resize(82);
  id.bytes = crypto::hashes::truncated_hash(hashable);
  return id;
}

dadur_base::Bytes Link::build_link_request_packet(std::optional<std::uint32_t> mtu) {
  dadur_base::Bytes out;
  out.reserve(LINK_REQUEST_LEN);
  out.push_back(0x02);
  out.push_back(0x00);
  out.insert(out.end(), destination_hash.begin(), destination_hash.end());
  out.push_back(0x00);
  out.insert(out.end(), own_x25519_public.begin(), own_x25519_public.end());
  out.insert(out.end(), own_verifying_key.begin(), own_verifying_key.end());
  auto sig = mtu_signalling_bytes(mtu.value_or(DEFAULT_MTU), LINK_MODE_AES256_CBC);
  out.insert(out.end(), sig.begin(), sig.end());
  link_id = calculate_link_id(out);
  return out;
}

dadur_base::Bytes Link::build_link_request_packet_with_transport(const std::optional<Hash16>& transport_id,
                                                                 std::uint8_t hop_count,
                                                                 std::optional<std::uint32_t> mtu) {
  if (!transport_id) return build_link_request_packet(mtu);
  auto direct = build_link_request_packet(mtu);
  dadur_base::Bytes out;
  out.reserve(LINK_REQUEST_TRANSPORT_LEN);
  out.push_back(0x52);
  out.push_back(0x00);
  out.insert(out.end(), transport_id->begin(), transport_id->end());
  out.insert(out.end(), direct.begin() + 2, direct.end());
  link_id = calculate_link_id(out);
  hops = hop_count;
  return out;
}

std::expected<void, LinkError> Link::set_destination_keys(std::span<const std::uint8_t, 32> ed25519_public) {
  if (!dadur_crypto::ed25519::point_decodes(ed25519_public))
    return std::unexpected(LinkError(LinkError::Kind::KeyExchangeFailed));
  Key32 k{};
  std::copy(ed25519_public.begin(), ed25519_public.end(), k.begin());
  peer_verifying_key = k;
  return {};
}

void Link::set_dest_signing_key(const identity::Ed25519SigningKey& key) {
  dest_signing_key.reset();
  dest_signing_key = key;
}

std::optional<dadur_base::SecretArray<64>> Link::derive_key(std::span<const std::uint8_t, 32> peer_public) const {
  if (!own_x25519_secret) return std::nullopt;
  auto shared = dadur_crypto::x25519::diffie_hellman(*own_x25519_secret, peer_public);
  if (!shared) return std::nullopt;
  dadur_base::SecretArray<64> key;
  crypto::hkdf_impl::hkdf_sha256(dadur_base::ByteView(shared->span()), link_id.bytes, {}, key.span());
  return key;
}

std::expected<dadur_base::Bytes, LinkError> Link::build_proof_packet(const identity::Identity& id, std::uint32_t proof_mtu,
                                                                     std::uint8_t mode) {
  if (state != LinkState::Pending || initiator) return std::unexpected(LinkError(LinkError::Kind::InvalidState));
  if (!peer_x25519_public || !own_x25519_secret) return std::unexpected(LinkError(LinkError::Kind::KeyExchangeFailed));
  auto key = derive_key(*peer_x25519_public);
  if (!key) return std::unexpected(LinkError(LinkError::Kind::KeyExchangeFailed));
  derived_key = *key;
  auto sig_bytes = mtu_signalling_bytes(proof_mtu, mode);
  std::array<std::uint8_t, 83> signed_data{};
  std::copy(link_id.bytes.begin(), link_id.bytes.end(), signed_data.begin());
  std::copy(own_x25519_public.begin(), own_x25519_public.end(), signed_data.begin() + 16);
  const auto& ed = id.ed25519_public();
  std::copy(ed.begin(), ed.end(), signed_data.begin() + 48);
  std::copy(sig_bytes.begin(), sig_bytes.end(), signed_data.begin() + 80);
  auto signature = id.sign(signed_data);
  if (!signature) return std::unexpected(LinkError(LinkError::Kind::NoIdentity));
  dadur_base::Bytes out;
  out.reserve(LINK_PROOF_LEN);
  out.push_back(0x0F);
  out.push_back(0x00);
  out.insert(out.end(), link_id.bytes.begin(), link_id.bytes.end());
  out.push_back(CTX_LRPROOF);
  out.insert(out.end(), signature->begin(), signature->end());
  out.insert(out.end(), own_x25519_public.begin(), own_x25519_public.end());
  out.insert(out.end(), sig_bytes.begin(), sig_bytes.end());
  state = LinkState::Handshake;
  return out;
}

std::expected<void, LinkError> Link::process_proof(dadur_base::ByteView payload) {
  if (state != LinkState::Pending) return std::unexpected(LinkError(LinkError::Kind::InvalidState));
  if (payload.size() < LINK_PROOF_PAYLOAD_LEN) return std::unexpected(LinkError(LinkError::Kind::InvalidProof));
  if (!peer_verifying_key) return std::unexpected(LinkError(LinkError::Kind::NoDestination));
  std::array<std::uint8_t, 83> signed_data{};
  std::copy(link_id.bytes.begin(), link_id.bytes.end(), signed_data.begin());
  std::copy_n(payload.begin() + 64, 32, signed_data.begin() + 16);
  std::copy(peer_verifying_key->begin(), peer_verifying_key->end(), signed_data.begin() + 48);
  std::copy_n(payload.begin() + 96, 3, signed_data.begin() + 80);
  if (!identity::ed25519_verify(*peer_verifying_key, signed_data, payload.first(64)))
    return std::unexpected(LinkError(LinkError::Kind::InvalidProof));
  if (!own_x25519_secret) return std::unexpected(LinkError(LinkError::Kind::KeyExchangeFailed));
  auto peer_pub = payload.subspan<64, 32>();
  auto key = derive_key(peer_pub);
  own_x25519_secret.reset();  // consumed whatever follows
  if (!key) return std::unexpected(LinkError(LinkError::Kind::KeyExchangeFailed));
  auto sig = payload.subspan<96, 3>();
  if (signalled_mode(sig) != LINK_MODE_AES256_CBC) return std::unexpected(LinkError(LinkError::Kind::InvalidProof));
  // The responder signals the MTU it keeps, its interface limit when that is below the default:
  // both ends use the same value, so part sizes agree and no packet exceeds the smaller limit.
  mtu = signalled_mtu(sig);
  Key32 pp{};
  std::copy(peer_pub.begin(), peer_pub.end(), pp.begin());
  peer_x25519_public = pp;
  derived_key = *key;
  state = LinkState::Active;
  return {};
}

std::expected<dadur_base::Bytes, LinkError> Link::build_rtt_packet(traits::RandomSource& rng, double rtt_seconds) {
  if (state != LinkState::Active || !derived_key) return std::unexpected(LinkError(LinkError::Kind::InvalidState));
  std::array<std::uint8_t, 9> plain{};
  plain[0] = 0xCB;
  const auto bits = std::bit_cast<std::uint64_t>(rtt_seconds);
  for (int i = 0; i < 8; ++i) plain[1 + i] = static_cast<std::uint8_t>(bits >> (8 * (7 - i)));
  std::array<std::uint8_t, 16> iv{};
  rng.fill(iv);
  dadur_base::Bytes out(19 + 64);
  out[0] = 0x0C;
  out[1] = 0x00;
  std::copy(link_id.bytes.begin(), link_id.bytes.end(), out.begin() + 2);
  out[18] = CTX_LRRTT;
  auto n = crypto::token::encrypt_token(*derived_key, iv, plain, std::span<std::uint8_t>(out).subspan(19));
  if (!n) return std::unexpected(LinkError(LinkError::Kind::KeyExchangeFailed));
  out.resize(19 + *n);
  return out;
}

std::expected<double, LinkError> Link::process_rtt(dadur_base::ByteView payload) {
  if (state != LinkState::Handshake || initiator) return std::unexpected(LinkError(LinkError::Kind::InvalidState));
  if (!derived_key) return std::unexpected(LinkError(LinkError::Kind::InvalidState));
  if (payload.size() < 64) return std::unexpected(LinkError(LinkError::Kind::KeyExchangeFailed));
  dadur_base::Bytes plain(payload.size());
  auto n = crypto::token::decrypt_token(*derived_key, payload, plain);
  if (!n) {
    if (n.error() == crypto::token::TokenFailure::Unauthenticated)
      return std::unexpected(LinkError(LinkError::Kind::InvalidProof));
    return std::unexpected(LinkError(LinkError::Kind::KeyExchangeFailed));
  }
  if (*n < 9 || plain[0] != 0xCB) return std::unexpected(LinkError(LinkError::Kind::InvalidRtt));
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | plain[1 + i];
  const double rtt = std::bit_cast<double>(bits);
  const double us = rtt * 1'000'000.0;
  std::uint64_t v = 0;
  if (std::isnan(us) || us <= 0.0) v = 0;
  else if (us >= 18446744073709551615.0) v = std::numeric_limits<std::uint64_t>::max();
  else v = static_cast<std::uint64_t>(us);
  rtt_us = v;
  state = LinkState::Active;
  cached_proof.reset();
  dadur_base::log::debug(LOG_TARGET, "link: handshake RTT measured", {{"rtt_ms", v / 1000}});
  return rtt;
}

bool Link::verify_peer_signature(dadur_base::ByteView message, dadur_base::ByteView signature) const {
  if (signature.size() != 64 || !peer_verifying_key) return false;
  return identity::ed25519_verify(*peer_verifying_key, message, signature);
}

std::uint64_t Link::rtt_ms() const {
  if (!rtt_us) return 500;
  return std::max<std::uint64_t>(*rtt_us / 1000, 1);
}

std::uint64_t Link::rtt_retry_interval_ms() const {
  if (!rtt_us) return 10000;
  return std::max<std::uint64_t>(3 * std::max<std::uint64_t>(*rtt_us / 1000, 1), 10000);
}

std::uint64_t Link::establishment_timeout_ms() const {
  const std::uint64_t h = std::max<std::uint64_t>(hops, 1);
  if (initiator) return h * 6000 + first_hop_latency_ms + 6000;
  return h * 6000 + 54000;
}

void Link::update_keepalive_from_rtt(double rtt_seconds) {
  if (std::isnan(rtt_seconds)) {
    keepalive_s = 0;
    stale_time_s = 0;
    return;
  }
  double k = rtt_seconds * 360.0 / 1.75;
  k = std::clamp(k, 5.0, 360.0);
  keepalive_s = static_cast<std::uint64_t>(k);
  stale_time_s = 2 * keepalive_s;
}

// --- traffic ---

dadur_base::Bytes Link::header(std::uint8_t flags, std::uint8_t context, std::size_t payload_len) const {
  dadur_base::Bytes out;
  out.reserve(19 + payload_len);
  out.push_back(flags);
  out.push_back(0x00);
  out.insert(out.end(), link_id.bytes.begin(), link_id.bytes.end());
  out.push_back(context);
  return out;
}

std::expected<dadur_base::Bytes, LinkError> Link::build_data_packet_with_context(dadur_base::ByteView plaintext,
                                                                                 std::uint8_t context,
                                                                                 traits::RandomSource& rng) const {
  if (state != LinkState::Active || !derived_key) return std::unexpected(LinkError(LinkError::Kind::InvalidState));
  std::array<std::uint8_t, 16> iv{};
  rng.fill(iv);
  const std::size_t tlen = crypto::token::token_len(plaintext.size());
  dadur_base::Bytes out(19 + tlen);
  out[0] = static_cast<std::uint8_t>(context != 0 ? 0x2C : 0x0C);
  out[1] = 0x00;
  std::copy(link_id.bytes.begin(), link_id.bytes.end(), out.begin() + 2);
  out[18] = context;
  auto n = crypto::token::encrypt_token(*derived_key, iv, plaintext, std::span<std::uint8_t>(out).subspan(19));
  if (!n) return std::unexpected(LinkError(LinkError::Kind::KeyExchangeFailed));
  return out;
}

std::optional<dadur_base::Bytes> Link::build_raw_data_packet(dadur_base::ByteView payload, std::uint8_t context) const {
  if (state != LinkState::Active) return std::nullopt;
  auto out = header(context != 0 ? 0x2C : 0x0C, context, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::expected<std::size_t, LinkError> Link::decrypt(dadur_base::ByteView token, std::span<std::uint8_t> out) const {
  if (!derived_key) return std::unexpected(LinkError(LinkError::Kind::InvalidState));
  if (token.size() < 64) return std::unexpected(LinkError(LinkError::Kind::KeyExchangeFailed));
  if (out.size() < token.size() - 48) {
    // The caller's buffer may still hold the plaintext once the padding is gone.
    dadur_base::Bytes tmp(token.size());
    auto n = crypto::token::decrypt_token(*derived_key, token, tmp);
    if (!n) return std::unexpected(LinkError(map_token_failure(n.error())));
    if (*n > out.size()) return std::unexpected(LinkError(LinkError::Kind::KeyExchangeFailed));
    std::copy_n(tmp.begin(), *n, out.begin());
    return *n;
  }
  auto n = crypto::token::decrypt_token(*derived_key, token, out);
  if (!n) return std::unexpected(LinkError(map_token_failure(n.error())));
  return *n;
}

std::optional<dadur_base::Bytes> Link::build_proof_packet_with_context(dadur_base::ByteView payload,
                                                                       std::uint8_t context) const {
  if (state != LinkState::Active) return std::nullopt;
  auto out = header(context != 0 ? 0x2F : 0x0F, context, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<dadur_base::Bytes> Link::build_data_proof_packet_with_signing_key(
    std::span<const std::uint8_t, 32> packet_hash, const identity::Ed25519SigningKey& key) const {
  if (state != LinkState::Active) return std::nullopt;
  auto sig = key.sign(dadur_base::ByteView(packet_hash));
  if (!sig) return std::nullopt;
  auto out = header(0x0F, 0x00, 96);
  out.insert(out.end(), packet_hash.begin(), packet_hash.end());
  out.insert(out.end(), sig->begin(), sig->end());
  return out;
}

bool Link::validate_data_proof(dadur_base::ByteView payload, std::span<const std::uint8_t, 32> expected_hash) const {
  if (payload.size() != 96) return false;
  if (!std::equal(expected_hash.begin(), expected_hash.end(), payload.begin())) return false;
  return verify_peer_signature(payload.first(32), payload.subspan(32, 64));
}

std::optional<dadur_base::Bytes> Link::build_keepalive_packet() const {
  if (state != LinkState::Active && state != LinkState::Stale) return std::nullopt;
  auto out = header(0x0C, CTX_KEEPALIVE, 1);
  out.push_back(initiator ? 0xFF : 0xFE);
  return out;
}

std::expected<dadur_base::Bytes, LinkError> Link::build_close_packet(traits::RandomSource& rng) const {
  if ((state != LinkState::Active && state != LinkState::Stale) || !derived_key)
    return std::unexpected(LinkError(LinkError::Kind::InvalidState));
  std::array<std::uint8_t, 16> iv{};
  rng.fill(iv);
  dadur_base::Bytes out(19 + 80);
  out[0] = 0x0C;
  out[1] = 0x00;
  std::copy(link_id.bytes.begin(), link_id.bytes.end(), out.begin() + 2);
  out[18] = CTX_LINKCLOSE;
  auto n = crypto::token::encrypt_token(*derived_key, iv, link_id.bytes, std::span<std::uint8_t>(out).subspan(19));
  if (!n) return std::unexpected(LinkError(LinkError::Kind::KeyExchangeFailed));
  return out;
}

std::expected<void, LinkError> Link::process_close(dadur_base::ByteView payload) {
  if (state != LinkState::Active && state != LinkState::Stale)
    return std::unexpected(LinkError(LinkError::Kind::InvalidState));
  if (!derived_key) return std::unexpected(LinkError(LinkError::Kind::InvalidState));
  if (payload.size() < 64) return std::unexpected(LinkError(LinkError::Kind::KeyExchangeFailed));
  dadur_base::Bytes plain(payload.size());
  auto n = crypto::token::decrypt_token(*derived_key, payload, plain);
  if (!n) return std::unexpected(LinkError(map_token_failure(n.error())));
  if (*n != 16 || !std::equal(link_id.bytes.begin(), link_id.bytes.end(), plain.begin()))
    return std::unexpected(LinkError(LinkError::Kind::InvalidProof));
  state = LinkState::Closed;
  return {};
}

channel::Channel& Link::ensure_channel(std::uint64_t rtt) {
  if (!channel) {
    channel.emplace();
    channel->update_window_for_rtt(rtt);
    if (rtt != 0) {
      channel->srtt = static_cast<double>(rtt);
      channel->rttvar = static_cast<double>(rtt) / 2.0;
    }
  }
  return *channel;
}

}  // namespace dadezaver_core::link
