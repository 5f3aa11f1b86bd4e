#include "dadezaver-core/src/destination.hpp"

#include <algorithm>
#include <vector>

#include "base/src/hex.hpp"
#include "base/src/log.hpp"
#include "dadezaver-core/src/crypto/hashes.hpp"

namespace dadezaver_core::destination {
namespace {
constexpr std::string_view LOG_TARGET = "dadezaver_core::destination";
}

std::string DestinationHash::to_string() const { return dadur_base::hex::encode(bytes); }
std::string DestinationHash::debug() const { return "DestinationHash(" + to_string() + ")"; }

std::string_view to_string(DestinationError e) {
  switch (e) {
    case DestinationError::PlainWithIdentity: return "PLAIN destination type cannot hold an identity";
    case DestinationError::OutboundWithoutIdentity: return "Outbound SINGLE/GROUP destinations require an identity";
    case DestinationError::NoIdentity: return "Operation requires an identity";
    case DestinationError::RatchetRequired: return "Ratchets are required but no ratchet was used";
    case DestinationError::DecryptionFailed: return "Decryption failed";
    case DestinationError::EncryptionFailed: return "Encryption failed";
    case DestinationError::RatchetsOnOutDestination: return "Cannot enable ratchets on OUT destination";
    case DestinationError::InvalidRatchetData: return "Invalid serialized ratchet data";
    case DestinationError::RatchetSignatureInvalid: return "Ed25519 signature verification failed";
  }
  return "Decryption failed";
}

DestinationError from_identity_error(identity::IdentityError e) {
  switch (e) {
    case identity::IdentityError::NoPrivateKey: return DestinationError::NoIdentity;
    case identity::IdentityError::EncryptionFailed: return DestinationError::EncryptionFailed;
    default: return DestinationError::DecryptionFailed;
  }
}

NameHash Destination::compute_name_hash(std::string_view app_name, const std::vector<std::string>& aspects) {
  std::string full(app_name);
  for (const auto& a : aspects) {
    full.push_back('.');
    full += a;
  }
  auto h = crypto::hashes::sha256(dadur_base::as_bytes(full));
  NameHash out{};
  std::copy_n(h.begin(), out.size(), out.begin());
  return out;
}

DestinationHash Destination::compute_destination_hash(const NameHash& name_hash, const identity::Hash16& identity_hash) {
  std::array<std::uint8_t, 26> m{};
  std::copy(name_hash.begin(), name_hash.end(), m.begin());
  std::copy(identity_hash.begin(), identity_hash.end(), m.begin() + 10);
  return DestinationHash{crypto::hashes::truncated_hash(m)};
}

std::expected<Destination, DestinationError> Destination::create(std::optional<identity::Identity> identity,
                                                                 Direction direction, DestinationType type,
                                                                 std::string_view app_name,
                                                                 const std::vector<std::string>& aspects) {
  if (type == DestinationType::Plain && identity) return std::unexpected(DestinationError::PlainWithIdentity);
  if (direction == Direction::Out && !identity && type != DestinationType::Plain)
    return std::unexpected(DestinationError::OutboundWithoutIdentity);
  Destination d;
  d.name_hash = compute_name_hash(app_name, aspects);
  if (identity) d.hash = compute_destination_hash(d.name_hash, identity->hash());
  else d.hash = DestinationHash{crypto::hashes::truncated_hash(d.name_hash)};
  d.identity = std::move(identity);
  d.direction = direction;
  d.destination_type = type;
  return d;
}

std::expected<Destination, DestinationError> Destination::with_explicit_hash(
    std::optional<identity::Identity> identity, Direction direction, DestinationType type, std::string_view app_name,
    const std::vector<std::string>& aspects, const DestinationHash& hash) {
  auto d = create(std::move(identity), direction, type, app_name, aspects);
  if (!d) return d;
  d->hash = hash;
  d->explicit_hash = true;
  return d;
}

std::expected<void, DestinationError> Destination::enable_ratchets() {
  if (direction == Direction::Out) return std::unexpected(DestinationError::RatchetsOnOutDestination);
  ratchets_enabled = true;
  return {};
}

std::expected<DestinationDecrypted, DestinationError> Destination::decrypt(dadur_base::ByteView payload) const {
  if (!identity) return std::unexpected(DestinationError::NoIdentity);
  auto r = identity->decrypt_with_ratchets(payload, ratchets, true);
  if (!r) return std::unexpected(from_identity_error(r.error()));
  if (enforce_ratchets && !r->ratchet_id) {
    dadur_base::wipe(r->plaintext);
    dadur_base::log::debug(LOG_TARGET,
                           "Packet rejected: ratchet enforcement active, packet encrypted without ratchet key");
    return std::unexpected(DestinationError::RatchetRequired);
  }
  return DestinationDecrypted{std::move(r->plaintext), r->ratchet_id};
}

std::expected<packet::Packet, announce::AnnounceError> Destination::announce(
    std::optional<dadur_base::ByteView> app_data, traits::RandomSource& rng, std::uint64_t now_ms) {
  using announce::AnnounceError;
  if (explicit_hash) return std::unexpected(AnnounceError::ExplicitHashCannotAnnounce);
  if (destination_type != DestinationType::Single) return std::unexpected(AnnounceError::OnlySingleCanAnnounce);
  if (direction != Direction::In) return std::unexpected(AnnounceError::WrongDirection);
  if (!identity) return std::unexpected(AnnounceError::NoIdentity);

  std::optional<identity::Key32> ratchet;
  if (ratchets_enabled) {
    const std::uint64_t elapsed = now_ms > latest_ratchet_ms ? now_ms - latest_ratchet_ms : 0;
    if (elapsed >= ratchet_interval_ms) {
      dadur_base::SecretArray<32> secret;
      rng.fill(secret.span());
      if (auto entry = identity::RatchetEntry::from_private(secret, now_ms)) {
        ratchets.insert(ratchets.begin(), std::move(*entry));
        latest_ratchet_ms = now_ms;
        ratchets_dirty = true;
        while (ratchets.size() > retained_ratchets) ratchets.pop_back();
      }
    }
    if (!ratchets.empty()) ratchet = ratchets.front().public_key;
  }

  auto payload = announce::build_announce_payload(*identity, hash.bytes, name_hash, ratchet, app_data, rng, now_ms);
  if (!payload) return std::unexpected(payload.error());
  packet::Packet p;
  p.context_flag = ratchet.has_value();
  p.destination_type = destination_type;
  p.packet_type = packet::PacketType::Announce;
  p.destination_hash = hash.bytes;
  p.context = packet::PacketContext::None;
  p.data = packet::PacketData::heap(std::move(*payload));
  return p;
}

std::optional<dadur_base::SecretBytes> Destination::serialize_ratchets_signed() const {
  if (!identity) return std::nullopt;
  const std::size_t n = ratchets.size();
  dadur_base::SecretBytes inner(3 + 34 * n);
  std::size_t pos = 0;
  if (n <= 15) {
    inner[pos++] = static_cast<std::uint8_t>(0x90 | n);
  } else {
    inner[pos++] = 0xDC;
    inner[pos++] = static_cast<std::uint8_t>(n >> 8);
    inner[pos++] = static_cast<std::uint8_t>(n);
  }
  for (const auto& r : ratchets) {
    inner[pos++] = 0xC4;
    inner[pos++] = 0x20;
    std::copy_n(r.private_key.data(), 32, inner.data() + pos);
    pos += 32;
  }
  const dadur_base::ByteView inner_view(inner.data(), pos);
  auto sig = identity->sign(inner_view);
  if (!sig) return std::nullopt;
  const bool big = pos > 65535;
  dadur_base::SecretBytes out(1 + 10 + 2 + 64 + 9 + (big ? 5 : 3) + pos);
  std::size_t o = 0;
  auto put = [&](std::uint8_t b) { out[o++] = b; };
  auto put_str = [&](std::string_view s) {
    put(static_cast<std::uint8_t>(0xA0 | s.size()));
    for (char c : s) put(static_cast<std::uint8_t>(c));
  };
  put(0x82);
  put_str("signature");
  put(0xC4);
  put(0x40);
  for (auto b : *sig) put(b);
  put_str("ratchets");
  if (big) {
    put(0xC6);
    for (int i = 3; i >= 0; --i) put(static_cast<std::uint8_t>(pos >> (8 * i)));
  } else {
    put(0xC5);
    put(static_cast<std::uint8_t>(pos >> 8));
    put(static_cast<std::uint8_t>(pos));
  }
  std::copy_n(inner.data(), pos, out.data() + o);
  return out;
}

std::optional<std::uint32_t> read_be_u32(dadur_base::ByteView bytes, std::size_t& cursor) {
  if (cursor > bytes.size() || bytes.size() - cursor < 4) return std::nullopt;
  std::uint32_t v = (std::uint32_t{bytes[cursor]} << 24) | (std::uint32_t{bytes[cursor + 1]} << 16) |
                    (std::uint32_t{bytes[cursor + 2]} << 8) | std::uint32_t{bytes[cursor + 3]};
  cursor += 4;
  return v;
}

namespace {

std::optional<std::string_view> read_key(dadur_base::ByteView in, std::size_t& cur) {
  if (cur >= in.size()) return std::nullopt;
  const std::uint8_t tag = in[cur++];
  std::size_t len = 0;
  if (tag >= 0xA0 && tag <= 0xBF) {
    len = tag & 0x1F;
  } else if (tag == 0xD9) {
    if (cur >= in.size()) return std::nullopt;
    len = in[cur++];
  } else if (tag == 0xDA) {
    if (in.size() - cur < 2) return std::nullopt;
    len = (std::size_t{in[cur]} << 8) | in[cur + 1];
    cur += 2;
  } else {
    return std::nullopt;
  }
  if (in.size() - cur < len) return std::nullopt;
  auto s = dadur_base::as_chars(in.subspan(cur, len));
  cur += len;
  return s;
}

std::optional<dadur_base::ByteView> read_bin(dadur_base::ByteView in, std::size_t& cur) {
  if (cur >= in.size()) return std::nullopt;
  const std::uint8_t tag = in[cur++];
  std::size_t len = 0;
  if (tag == 0xC4) {
    if (cur >= in.size()) return std::nullopt;
    len = in[cur++];
  } else if (tag == 0xC5) {
    if (in.size() - cur < 2) return std::nullopt;
    len = (std::size_t{in[cur]} << 8) | in[cur + 1];
    cur += 2;
  } else if (tag == 0xC6) {
    auto l = read_be_u32(in, cur);
    if (!l) return std::nullopt;
    len = *l;
  } else {
    return std::nullopt;
  }
  if (in.size() - cur < len) return std::nullopt;
  auto v = in.subspan(cur, len);
  cur += len;
  return v;
}

}  // namespace

std::expected<std::size_t, DestinationError> Destination::load_ratchets_signed(dadur_base::ByteView bytes) {
  if (!identity) return std::unexpected(DestinationError::NoIdentity);
  if (bytes.size() < 2 || bytes[0] != 0x82) return std::unexpected(DestinationError::InvalidRatchetData);
  std::size_t cur = 1;
  std::optional<dadur_base::ByteView> ratchets_value, signature_value;
  for (int i = 0; i < 2; ++i) {
    auto key = read_key(bytes, cur);
    if (!key) return std::unexpected(DestinationError::InvalidRatchetData);
    auto value = read_bin(bytes, cur);
    if (!value) return std::unexpected(DestinationError::InvalidRatchetData);
    if (*key == "ratchets" && !ratchets_value) ratchets_value = value;
    else if (*key == "signature" && !signature_value) signature_value = value;
    else return std::unexpected(DestinationError::InvalidRatchetData);
  }
  if (!identity->verify(*ratchets_value, *signature_value))
    return std::unexpected(DestinationError::RatchetSignatureInvalid);

  auto inner = *ratchets_value;
  if (inner.empty()) return std::unexpected(DestinationError::InvalidRatchetData);
  std::size_t c = 0;
  std::uint64_t count = 0;
  const std::uint8_t head = inner[c++];
  if (head >= 0x90 && head <= 0x9F) {
    count = head & 0x0F;
  } else if (head == 0xDC) {
    if (inner.size() < 3) return std::unexpected(DestinationError::InvalidRatchetData);
    count = (std::uint64_t{inner[1]} << 8) | inner[2];
    c = 3;
  } else if (head == 0xDD) {
    auto n = read_be_u32(inner, c);
    if (!n) return std::unexpected(DestinationError::InvalidRatchetData);
    count = *n;
  } else {
    return std::unexpected(DestinationError::InvalidRatchetData);
  }
  // Each element takes at least 34 bytes, so a count the input cannot hold fails before any
  // memory is reserved for it.
  if (count > (inner.size() - c) / 34) return std::unexpected(DestinationError::InvalidRatchetData);
  std::vector<identity::RatchetEntry> loaded;
  loaded.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    auto key = read_bin(inner, c);
    if (!key || key->size() != 32) return std::unexpected(DestinationError::InvalidRatchetData);
    auto entry = identity::RatchetEntry::from_private(key->first<32>(), 0);
    if (!entry) return std::unexpected(DestinationError::InvalidRatchetData);
    loaded.push_back(std::move(*entry));
  }
  ratchets = std::move(loaded);
  ratchets_dirty = false;
  if (count > 0) ratchets_enabled = true;
  return static_cast<std::size_t>(count);
}

}  // namespace dadezaver_core::destination
