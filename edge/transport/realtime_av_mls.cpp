#include "edge/transport/realtime_av_mls.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "base/src/utf8_lossy.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/random.hpp"
#include "edge/transport/xwing_hpke.hpp"

namespace dadur_edge::transport::realtime_av_mls {

namespace {

using dadur_base::SecretArray;
using dadur_base::SecretBytes;

constexpr std::uint16_t PROTOCOL_VERSION = 1;  // mls10
constexpr std::uint16_t WIRE_PUBLIC_MESSAGE = 1;
constexpr std::uint16_t WIRE_PRIVATE_MESSAGE = 2;
constexpr std::uint16_t WIRE_WELCOME = 3;
constexpr std::uint8_t SENDER_MEMBER = 1;
constexpr std::uint8_t CONTENT_APPLICATION = 1;
constexpr std::uint8_t CONTENT_PROPOSAL = 2;
constexpr std::uint8_t CONTENT_COMMIT = 3;
constexpr std::uint16_t PROPOSAL_ADD = 1;
constexpr std::uint16_t PROPOSAL_REMOVE = 3;
constexpr std::uint8_t PROPOSAL_BY_VALUE = 1;
constexpr std::uint8_t LEAF_SOURCE_KEY_PACKAGE = 1;
constexpr std::uint8_t LEAF_SOURCE_COMMIT = 3;
constexpr std::uint16_t CREDENTIAL_BASIC = 1;
constexpr std::uint16_t EXTENSION_RATCHET_TREE = 2;
constexpr std::uint64_t LIFETIME_NOT_AFTER = 0xFFFFFFFFFFFFFFFFull;

std::string err_text(const dadur_crypto::CryptoError& e) { return e.to_string(); }

// ---- TLS presentation encoding with MLS variable-length vector headers --------------------

struct Writer {
  Bytes out;
  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
  }
  void varint(std::size_t n) {
    if (n < 0x40) {
      u8(static_cast<std::uint8_t>(n));
    } else if (n < 0x4000) {
      u16(static_cast<std::uint16_t>(0x4000 | n));
    } else {
      u32(static_cast<std::uint32_t>(0x80000000u | n));
    }
  }
  void raw(ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
  void vec(ByteView b) {
    varint(b.size());
    raw(b);
  }
  void vec(std::string_view s) { vec(dadur_base::as_bytes(s)); }
};

struct Reader {
  ByteView in;
  std::size_t pos = 0;
  bool ok = true;

  bool need(std::size_t n) {
    if (!ok || in.size() - pos < n) ok = false;
    return ok;
  }
  std::uint8_t u8() {
    if (!need(1)) return 0;
    return in[pos++];
  }
  std::uint16_t u16() {
    const std::uint16_t hi = u8();
    return static_cast<std::uint16_t>((hi << 8) | u8());
  }
  std::uint32_t u32() {
    const std::uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  std::uint64_t u64() {
    const std::uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  std::size_t varint() {
    if (!need(1)) return 0;
    const std::uint8_t first = in[pos];
    switch (first >> 6) {
      case 0:
        return u8();
      case 1: {
        const std::size_t v = u16() & 0x3FFF;
        if (v < 0x40) ok = false;  // minimum encoding
        return v;
      }
      case 2: {
        const std::size_t v = u32() & 0x3FFFFFFF;
        if (v < 0x4000) ok = false;
        return v;
      }
      default:
        ok = false;
        return 0;
    }
  }
  ByteView raw(std::size_t n) {
    if (!need(n)) return {};
    ByteView v = in.subspan(pos, n);
    pos += n;
    return v;
  }
  Bytes vec() {
    const std::size_t n = varint();
    const ByteView v = raw(n);
    return Bytes(v.begin(), v.end());
  }
  bool done() const { return ok && pos == in.size(); }
};

// ---- Key schedule primitives ------------------------------------------------------------

Bytes mls_label(std::string_view label) {
  std::string l = "MLS 1.0 ";
  l += label;
  return dadur_base::to_bytes(l);
}

SecretBytes expand_with_label(ByteView secret, std::string_view label, ByteView context, std::size_t length) {
  Writer w;
  w.u16(static_cast<std::uint16_t>(length));
  w.vec(mls_label(label));
  w.vec(context);
  auto out = hpke::hkdf_expand(secret, w.out, length);
  return out ? std::move(*out) : SecretBytes(length);  // lengths here are always in range
}

SecretArray<32> derive_secret(ByteView secret, std::string_view label) {
  auto b = expand_with_label(secret, label, {}, 32);
  return SecretArray<32>(std::span<const std::uint8_t, 32>(b.data(), 32));
}

Bytes ref_hash(std::string_view label, ByteView value) {
  Writer w;
  w.vec(label);
  w.vec(value);
  const auto h = hpke::sha256(w.out);
  return Bytes(h.begin(), h.end());
}

Bytes sign_content(std::string_view label, ByteView content) {
  Writer w;
  w.vec(mls_label(label));
  w.vec(content);
  return std::move(w.out);
}

std::expected<Bytes, std::string> sign_with_label(const dadur_crypto::Ed25519Signer& signer, std::string_view label,
                                                  ByteView content) {
  auto sig = signer.sign(sign_content(label, content));
  if (!sig) return std::unexpected(err_text(sig.error()));
  return std::move(*sig);
}

bool verify_with_label(ByteView public_key, std::string_view label, ByteView content, ByteView signature) {
  dadur_crypto::Ed25519Verifier v;
  auto r = v.verify(public_key, sign_content(label, content), signature);
  return r && *r;
}

Bytes encrypt_context(std::string_view label, ByteView context) {
  Writer w;
  w.vec(mls_label(label));
  w.vec(context);
  return std::move(w.out);
}

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  void write(Writer& w) const {
    w.vec(kem_output);
    w.vec(ciphertext);
  }
  static HpkeCiphertext read(Reader& r) {
    HpkeCiphertext c;
    c.kem_output = r.vec();
    c.ciphertext = r.vec();
    return c;
  }
};

std::expected<HpkeCiphertext, std::string> encrypt_with_label(ByteView public_key, std::string_view label,
                                                              ByteView context, ByteView plaintext) {
  auto s = hpke::seal(public_key, encrypt_context(label, context), {}, plaintext);
  if (!s) return std::unexpected(err_text(s.error()));
  return HpkeCiphertext{std::move(s->enc), std::move(s->ciphertext)};
}

std::expected<SecretBytes, std::string> decrypt_with_label(const hpke::PrivateKey& key, std::string_view label,
                                                           ByteView context, const HpkeCiphertext& ct) {
  auto p = hpke::open(key, ct.kem_output, encrypt_context(label, context), {}, ct.ciphertext);
  if (!p) return std::unexpected(err_text(p.error()));
  return std::move(*p);
}

std::expected<hpke::PrivateKey, std::string> node_key(ByteView node_secret) {
  auto k = hpke::derive_key_pair(std::span<const std::uint8_t, 32>(node_secret.data(), 32));
  if (!k) return std::unexpected(err_text(k.error()));
  return std::move(*k);
}

// ---- Leaves, KeyPackages and the tree -----------------------------------------------------

struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Bytes identity;
  std::uint8_t source = LEAF_SOURCE_KEY_PACKAGE;
  Bytes signature;

  void write_content(Writer& w) const {
    w.vec(encryption_key);
    w.vec(signature_key);
    w.u16(CREDENTIAL_BASIC);
    w.vec(identity);
    // capabilities: versions, cipher suites, extensions, proposals, credentials
    Writer c;
    c.u16(PROTOCOL_VERSION);
    w.vec(c.out);
    c.out.clear();
    c.u16(CIPHERSUITE);
    w.vec(c.out);
    w.vec(ByteView{});
    w.vec(ByteView{});
    c.out.clear();
    c.u16(CREDENTIAL_BASIC);
    w.vec(c.out);
    w.u8(source);
    if (source == LEAF_SOURCE_KEY_PACKAGE) {
      w.u64(0);
      w.u64(LIFETIME_NOT_AFTER);
    }
    w.vec(ByteView{});  // extensions
  }
  Bytes tbs(ByteView group_id, std::uint32_t leaf_index) const {
    Writer w;
    write_content(w);
    if (source == LEAF_SOURCE_COMMIT) {
      w.vec(group_id);
      w.u32(leaf_index);
    }
    return std::move(w.out);
  }
  void write(Writer& w) const {
    write_content(w);
    w.vec(signature);
  }
  Bytes encode() const {
    Writer w;
    write(w);
    return std::move(w.out);
  }
  static LeafNode read(Reader& r) {
    LeafNode n;
    n.encryption_key = r.vec();
    n.signature_key = r.vec();
    if (r.u16() != CREDENTIAL_BASIC) r.ok = false;
    n.identity = r.vec();
    for (int i = 0; i < 5; ++i) (void)r.vec();  // capabilities
    n.source = r.u8();
    if (n.source == LEAF_SOURCE_KEY_PACKAGE) {
      (void)r.u64();
      (void)r.u64();
    } else if (n.source != LEAF_SOURCE_COMMIT) {
      r.ok = false;
    }
    (void)r.vec();
    n.signature = r.vec();
    if (n.encryption_key.size() != hpke::PUBLIC_KEY_LEN || n.signature_key.size() != 32) r.ok = false;
    return n;
  }
  bool operator==(const LeafNode&) const = default;
};

struct KeyPackage {
  Bytes init_key;
  LeafNode leaf;
  Bytes signature;

  Bytes tbs() const {
    Writer w;
    w.u16(PROTOCOL_VERSION);
    w.u16(CIPHERSUITE);
    w.vec(init_key);
    leaf.write(w);
    w.vec(ByteView{});  // extensions
    return std::move(w.out);
  }
  void write(Writer& w) const {
    w.raw(tbs());
    w.vec(signature);
  }
  Bytes encode() const {
    Writer w;
    write(w);
    return std::move(w.out);
  }
  static KeyPackage read(Reader& r) {
    KeyPackage k;
    if (r.u16() != PROTOCOL_VERSION) r.ok = false;
    if (r.u16() != CIPHERSUITE) r.ok = false;
    k.init_key = r.vec();
    k.leaf = LeafNode::read(r);
    (void)r.vec();
    k.signature = r.vec();
    if (k.init_key.size() != hpke::PUBLIC_KEY_LEN) r.ok = false;
    return k;
  }
  Bytes ref() const { return ref_hash("MLS 1.0 KeyPackage Reference", encode()); }
  bool valid() const {
    return leaf.source == LEAF_SOURCE_KEY_PACKAGE && verify_with_label(leaf.signature_key, "KeyPackageTBS", tbs(), signature) &&
           verify_with_label(leaf.signature_key, "LeafNodeTBS", leaf.tbs({}, 0), leaf.signature);
  }
};

using Tree = std::vector<std::optional<LeafNode>>;

void write_tree(Writer& w, const Tree& tree) {
  Writer body;
  for (const auto& leaf : tree) {
    body.u8(leaf ? 1 : 0);
    if (leaf) leaf->write(body);
  }
  w.vec(body.out);
}

std::optional<Tree> read_tree(ByteView bytes) {
  Reader r{bytes};
  Tree tree;
  while (r.ok && r.pos < bytes.size()) {
    const std::uint8_t present = r.u8();
    if (present == 1) {
      tree.emplace_back(LeafNode::read(r));
    } else if (present == 0) {
      tree.emplace_back(std::nullopt);
    } else {
      return std::nullopt;
    }
  }
  if (!r.done()) return std::nullopt;
  return tree;
}

Bytes tree_hash(const Tree& tree) {
  Writer w;
  write_tree(w, tree);
  const auto h = hpke::sha256(w.out);
  return Bytes(h.begin(), h.end());
}

void truncate(Tree& tree) {
  while (!tree.empty() && !tree.back()) tree.pop_back();
}

std::uint32_t place_leaf(Tree& tree, LeafNode leaf) {
  for (std::size_t i = 0; i < tree.size(); ++i) {
    if (!tree[i]) {
      tree[i] = std::move(leaf);
      return static_cast<std::uint32_t>(i);
    }
  }
  tree.emplace_back(std::move(leaf));
  return static_cast<std::uint32_t>(tree.size() - 1);
}

struct GroupContext {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;

  Bytes encode() const {
    Writer w;
    w.u16(PROTOCOL_VERSION);
    w.u16(CIPHERSUITE);
    w.vec(group_id);
    w.u64(epoch);
    w.vec(tree_hash);
    w.vec(confirmed_transcript_hash);
    w.vec(ByteView{});
    return std::move(w.out);
  }
  static GroupContext read(Reader& r) {
    GroupContext g;
    if (r.u16() != PROTOCOL_VERSION || r.u16() != CIPHERSUITE) r.ok = false;
    g.group_id = r.vec();
    g.epoch = r.u64();
    g.tree_hash = r.vec();
    g.confirmed_transcript_hash = r.vec();
    (void)r.vec();
    return g;
  }
};

struct EpochSecrets {
  SecretArray<32> init_secret;
  SecretArray<32> exporter_secret;
  SecretArray<32> confirmation_key;
  SecretArray<32> membership_key;
  SecretArray<32> welcome_secret;
};

EpochSecrets derive_epoch(ByteView joiner_secret, const GroupContext& ctx) {
  const SecretArray<32> zero_psk;
  const auto member_secret = hpke::hkdf_extract(joiner_secret, zero_psk);
  EpochSecrets s;
  s.welcome_secret = derive_secret(member_secret, "welcome");
  const auto epoch_secret = expand_with_label(member_secret, "epoch", ctx.encode(), 32);
  s.exporter_secret = derive_secret(epoch_secret, "exporter");
  s.confirmation_key = derive_secret(epoch_secret, "confirm");
  s.membership_key = derive_secret(epoch_secret, "membership");
  s.init_secret = derive_secret(epoch_secret, "init");
  return s;
}

Bytes interim_hash(ByteView confirmed, ByteView confirmation_tag) {
  Writer w;
  w.raw(confirmed);
  w.vec(confirmation_tag);
  const auto h = hpke::sha256(w.out);
  return Bytes(h.begin(), h.end());
}

Bytes mac(ByteView key, ByteView data) {
  const auto m = hpke::hmac_sha256(key, data);
  return Bytes(m.begin(), m.end());
}

// ---- Framed content ----------------------------------------------------------------------

struct Proposal {
  std::uint16_t type = PROPOSAL_ADD;
  KeyPackage key_package;      // Add
  std::uint32_t removed = 0;   // Remove
};

struct UpdatePath {
  LeafNode leaf;
  Bytes node_public_key;
  std::vector<HpkeCiphertext> encrypted_path_secret;
};

struct Commit {
  std::vector<Proposal> proposals;
  std::optional<UpdatePath> path;

  void write(Writer& w) const {
    Writer ps;
    for (const auto& p : proposals) {
      ps.u8(PROPOSAL_BY_VALUE);
      ps.u16(p.type);
      if (p.type == PROPOSAL_ADD) {
        p.key_package.write(ps);
      } else {
        ps.u32(p.removed);
      }
    }
    w.vec(ps.out);
    w.u8(path ? 1 : 0);
    if (path) {
      path->leaf.write(w);
      Writer nodes;
      nodes.vec(path->node_public_key);
      Writer cts;
      for (const auto& c : path->encrypted_path_secret) c.write(cts);
      nodes.vec(cts.out);
      w.vec(nodes.out);
    }
  }
  static Commit read(Reader& r) {
    Commit c;
    const Bytes ps = r.vec();
    Reader pr{ps};
    while (pr.ok && pr.pos < ps.size()) {
      if (pr.u8() != PROPOSAL_BY_VALUE) pr.ok = false;
      Proposal p;
      p.type = pr.u16();
      if (p.type == PROPOSAL_ADD) {
        p.key_package = KeyPackage::read(pr);
      } else if (p.type == PROPOSAL_REMOVE) {
        p.removed = pr.u32();
      } else {
        pr.ok = false;
      }
      c.proposals.push_back(std::move(p));
    }
    if (!pr.done()) r.ok = false;
    const std::uint8_t has_path = r.u8();
    if (has_path == 1) {
      UpdatePath path;
      path.leaf = LeafNode::read(r);
      const Bytes nodes = r.vec();
      Reader nr{nodes};
      path.node_public_key = nr.vec();
      const Bytes cts = nr.vec();
      Reader cr{cts};
      while (cr.ok && cr.pos < cts.size()) path.encrypted_path_secret.push_back(HpkeCiphertext::read(cr));
      if (!nr.done() || !cr.done()) r.ok = false;
      c.path = std::move(path);
    } else if (has_path != 0) {
      r.ok = false;
    }
    return c;
  }
};

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  std::uint32_t sender = 0;
  std::uint8_t content_type = CONTENT_COMMIT;
  Bytes body;  // the encoded Commit (or application data / proposal bytes as received)

  void write(Writer& w) const {
    w.vec(group_id);
    w.u64(epoch);
    w.u8(SENDER_MEMBER);
    w.u32(sender);
    w.vec(ByteView{});  // authenticated_data
    w.u8(content_type);
    if (content_type == CONTENT_APPLICATION) {
      w.vec(body);
    } else {
      w.raw(body);
    }
  }
  Bytes encode() const {
    Writer w;
    write(w);
    return std::move(w.out);
  }
};

Bytes content_tbs(const FramedContent& content, const GroupContext& ctx) {
  Writer w;
  w.u16(PROTOCOL_VERSION);
  w.u16(WIRE_PUBLIC_MESSAGE);
  content.write(w);
  w.raw(ctx.encode());
  return std::move(w.out);
}

Bytes auth_data(ByteView signature, ByteView confirmation_tag) {
  Writer w;
  w.vec(signature);
  w.vec(confirmation_tag);
  return std::move(w.out);
}

Bytes confirmed_hash(ByteView interim, const FramedContent& content, ByteView signature) {
  Writer w;
  w.raw(interim);
  w.u16(WIRE_PUBLIC_MESSAGE);
  content.write(w);
  w.vec(signature);
  const auto h = hpke::sha256(w.out);
  return Bytes(h.begin(), h.end());
}

}  // namespace

// ---- Session state ------------------------------------------------------------------------

struct MlsSession::State {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Tree tree;
  std::uint32_t own_leaf = 0;
  std::optional<dadur_crypto::Ed25519Signer> signer;
  std::optional<hpke::PrivateKey> own_encryption_key;
  EpochSecrets secrets;
  Bytes confirmed_transcript_hash;
  Bytes interim_transcript_hash;
  bool active = true;
  // What the session minted: the private half of every member's KeyPackage and the members'
  // public signature keys.
  std::map<std::string, JoinerMaterial, std::less<>> minted;
  std::unordered_map<std::string, std::array<std::uint8_t, 32>> member_signature_keys;

  GroupContext context() const {
    return GroupContext{group_id, epoch, tree_hash(tree), confirmed_transcript_hash};
  }

  std::expected<RootSecret, MlsError> export_root() const {
    if (!active) return std::unexpected(MlsError(MlsError::Kind::Exporter, "group is inactive: own member was removed"));
    const auto secret = derive_secret(secrets.exporter_secret, EPOCH_DEK_EXPORTER_LABEL);
    const auto empty_hash = hpke::sha256({});
    auto out = expand_with_label(secret, "exported", empty_hash, 32);
    if (out.size() != 32) return std::unexpected(MlsError(MlsError::Kind::Exporter, fmt::format("expected 32 bytes, got {}", out.size())));
    return RootSecret(std::span<const std::uint8_t, 32>(out.data(), 32));
  }

  std::optional<std::uint32_t> find_leaf(std::string_view key_id) const {
    for (std::size_t i = 0; i < tree.size(); ++i) {
      if (tree[i] && dadur_base::as_chars(tree[i]->identity) == key_id) return static_cast<std::uint32_t>(i);
    }
    return std::nullopt;
  }

  // Mints a KeyPackage for a member; its private half stays in `minted`.
  std::expected<std::pair<KeyPackage, std::array<std::uint8_t, 32>>, MlsError> mint_member_key_package(
      std::string_view key_id) {
    JoinerMaterial m;
    m.key_id = std::string(key_id);
    // The member's signature key comes from a seed drawn here, so that it can be handed out.
    if (auto r = dadur_crypto::random::fill(m.signature_seed.span()); !r)
      return std::unexpected(MlsError(MlsError::Kind::KeyPackageBuild, fmt::format("member signature key: {}", err_text(r.error()))));
    auto signer = dadur_crypto::Ed25519Signer::from_seed(m.signature_seed);
    if (!signer)
      return std::unexpected(MlsError(MlsError::Kind::KeyPackageBuild, fmt::format("store member signature key: {}", err_text(signer.error()))));
    auto init = hpke::generate_key_pair();
    if (!init) return std::unexpected(MlsError(MlsError::Kind::KeyPackageBuild, err_text(init.error())));
    auto enc = hpke::generate_key_pair();
    if (!enc) return std::unexpected(MlsError(MlsError::Kind::KeyPackageBuild, err_text(enc.error())));
    m.init_seed = init->seed;
    m.encryption_seed = enc->seed;
    KeyPackage kp;
    kp.init_key = init->key.public_key;
    kp.leaf.encryption_key = enc->key.public_key;
    const auto& pub = signer->public_key_bytes();
    kp.leaf.signature_key.assign(pub.begin(), pub.end());
    kp.leaf.identity = dadur_base::to_bytes(key_id);
    kp.leaf.source = LEAF_SOURCE_KEY_PACKAGE;
    auto leaf_sig = sign_with_label(*signer, "LeafNodeTBS", kp.leaf.tbs({}, 0));
    if (!leaf_sig) return std::unexpected(MlsError(MlsError::Kind::KeyPackageBuild, leaf_sig.error()));
    kp.leaf.signature = std::move(*leaf_sig);
    auto kp_sig = sign_with_label(*signer, "KeyPackageTBS", kp.tbs());
    if (!kp_sig) return std::unexpected(MlsError(MlsError::Kind::KeyPackageBuild, kp_sig.error()));
    kp.signature = std::move(*kp_sig);
    m.key_package = kp.encode();
    minted.insert_or_assign(std::string(key_id), std::move(m));
    return std::pair{std::move(kp), pub};
  }

  struct CommitResult {
    Bytes commit;
    std::optional<Bytes> welcome;
  };

  // Builds, signs and merges one Commit with Add proposals for `adds` and Remove proposals for
  // `removes` (adds first, as given), always with an UpdatePath. On failure nothing changes.
  std::expected<CommitResult, std::string> commit(const std::vector<KeyPackage>& adds,
                                                  const std::vector<std::uint32_t>& removes) {
    if (!active) return std::unexpected("group is inactive: own member was removed");
    for (auto r : removes)
      if (r == own_leaf) return std::unexpected("a Commit cannot remove its own sender");
    Commit c;
    for (const auto& kp : adds) c.proposals.push_back(Proposal{PROPOSAL_ADD, kp, 0});
    for (auto r : removes) c.proposals.push_back(Proposal{PROPOSAL_REMOVE, {}, r});

    // The new tree: removes, then adds, then the committer's fresh leaf.
    Tree next = tree;
    for (auto r : removes) next[r].reset();
    std::vector<std::uint32_t> added;
    for (const auto& kp : adds) added.push_back(place_leaf(next, kp.leaf));
    truncate(next);

    SecretArray<32> leaf_secret;
    if (auto r = dadur_crypto::random::fill(leaf_secret.span()); !r) return std::unexpected(err_text(r.error()));
    const auto leaf_node_secret = derive_secret(leaf_secret, "node");
    auto new_leaf_key = node_key(leaf_node_secret);
    if (!new_leaf_key) return std::unexpected(new_leaf_key.error());
    const auto path_secret = derive_secret(leaf_secret, "path");
    const auto node_secret = derive_secret(path_secret, "node");
    auto root_key = node_key(node_secret);
    if (!root_key) return std::unexpected(root_key.error());
    const auto commit_secret = derive_secret(path_secret, "path");

    UpdatePath path;
    path.leaf = *next[own_leaf];
    path.leaf.encryption_key = new_leaf_key->public_key;
    path.leaf.source = LEAF_SOURCE_COMMIT;
    auto leaf_sig = sign_with_label(*signer, "LeafNodeTBS", path.leaf.tbs(group_id, own_leaf));
    if (!leaf_sig) return std::unexpected(leaf_sig.error());
    path.leaf.signature = std::move(*leaf_sig);
    next[own_leaf] = path.leaf;
    path.node_public_key = root_key->public_key;

    GroupContext provisional{group_id, epoch + 1, tree_hash(next), confirmed_transcript_hash};
    const Bytes provisional_bytes = provisional.encode();
    for (std::uint32_t i = 0; i < next.size(); ++i) {
      if (!next[i] || i == own_leaf || std::ranges::find(added, i) != added.end()) continue;
      auto ct = encrypt_with_label(next[i]->encryption_key, "UpdatePathNode", provisional_bytes, path_secret);
      if (!ct) return std::unexpected(ct.error());
      path.encrypted_path_secret.push_back(std::move(*ct));
    }
    c.path = std::move(path);

    FramedContent content;
    content.group_id = group_id;
    content.epoch = epoch;
    content.sender = own_leaf;
    content.content_type = CONTENT_COMMIT;
    Writer body;
    c.write(body);
    content.body = std::move(body.out);

    const GroupContext old_ctx = context();
    auto signature = sign_with_label(*signer, "FramedContentTBS", content_tbs(content, old_ctx));
    if (!signature) return std::unexpected(signature.error());

    const Bytes confirmed = confirmed_hash(interim_transcript_hash, content, *signature);
    GroupContext next_ctx{group_id, epoch + 1, tree_hash(next), confirmed};
    const auto joiner_secret = expand_with_label(hpke::hkdf_extract(secrets.init_secret, commit_secret), "joiner",
                                                 next_ctx.encode(), 32);
    EpochSecrets next_secrets = derive_epoch(joiner_secret, next_ctx);
    const Bytes confirmation_tag = mac(next_secrets.confirmation_key, confirmed);
    const Bytes auth = auth_data(*signature, confirmation_tag);
    Bytes tbm = content_tbs(content, old_ctx);
    tbm.insert(tbm.end(), auth.begin(), auth.end());
    const Bytes membership_tag = mac(secrets.membership_key, tbm);

    Writer msg;
    msg.u16(PROTOCOL_VERSION);
    msg.u16(WIRE_PUBLIC_MESSAGE);
    content.write(msg);
    msg.raw(auth);
    msg.vec(membership_tag);

    CommitResult result;
    result.commit = std::move(msg.out);

    if (!adds.empty()) {
      // GroupInfo with the ratchet tree, sealed under the welcome secret; the joiner secret
      // sealed to each new member's init key.
      Writer gi_tbs;
      gi_tbs.raw(next_ctx.encode());
      Writer ext;
      ext.u16(EXTENSION_RATCHET_TREE);
      write_tree(ext, next);
      gi_tbs.vec(ext.out);
      gi_tbs.vec(confirmation_tag);
      gi_tbs.u32(own_leaf);
      auto gi_sig = sign_with_label(*signer, "GroupInfoTBS", gi_tbs.out);
      if (!gi_sig) return std::unexpected(gi_sig.error());
      Writer group_info;
      group_info.raw(gi_tbs.out);
      group_info.vec(*gi_sig);
      const auto welcome_key = expand_with_label(next_secrets.welcome_secret, "key", {}, 32);
      const auto welcome_nonce = expand_with_label(next_secrets.welcome_secret, "nonce", {}, 12);
      auto sealed_info = hpke::aead_seal(welcome_key, welcome_nonce, {}, group_info.out);
      if (!sealed_info) return std::unexpected(err_text(sealed_info.error()));
      Writer group_secrets;
      group_secrets.vec(joiner_secret);
      group_secrets.u8(0);                 // no path secret
      group_secrets.vec(ByteView{});       // no pre-shared keys
      Writer secrets_list;
      for (const auto& kp : adds) {
        auto ct = encrypt_with_label(kp.init_key, "Welcome", *sealed_info, group_secrets.out);
        if (!ct) return std::unexpected(ct.error());
        secrets_list.vec(kp.ref());
        ct->write(secrets_list);
      }
      OPENSSL_cleanse(group_secrets.out.data(), group_secrets.out.size());
      Writer welcome;
      welcome.u16(PROTOCOL_VERSION);
      welcome.u16(WIRE_WELCOME);
      welcome.u16(CIPHERSUITE);
      welcome.vec(secrets_list.out);
      welcome.vec(*sealed_info);
      result.welcome = std::move(welcome.out);
    }

    // Merge.
    tree = std::move(next);
    epoch += 1;
    own_encryption_key = std::move(*new_leaf_key);
    secrets = std::move(next_secrets);
    confirmed_transcript_hash = confirmed;
    interim_transcript_hash = interim_hash(confirmed, confirmation_tag);
    return result;
  }
};

std::string MlsError::to_string() const {
  switch (kind_) {
    case Kind::PeerLacksMlKem:
      return fmt::format("peer {} lacks ML-KEM-768 advertisement; required by ciphersuite 0x004D", detail_);
    case Kind::CiphersuiteUnavailable:
      return "MLS ciphersuite 0x004D (X-Wing) is not available in the MLS implementation built in";
    case Kind::GroupCreation:
      return fmt::format("MLS group creation failed: {}", detail_);
    case Kind::AddCommit:
      return fmt::format("MLS Add commit failed: {}", detail_);
    case Kind::RemoveCommit:
      return fmt::format("MLS Remove commit failed: {}", detail_);
    case Kind::ProcessMessage:
      return fmt::format("MLS process_message failed: {}", detail_);
    case Kind::WelcomeProcessing:
      return fmt::format("MLS Welcome processing failed: {}", detail_);
    case Kind::Wire:
      return fmt::format("MLS wire deserialize failed: {}", detail_);
    case Kind::KeyPackageBuild:
      return fmt::format("MLS KeyPackage build failed: {}", detail_);
    case Kind::Exporter:
      return fmt::format("MLS exporter_secret derivation failed: {}", detail_);
    case Kind::NotACommit:
      return "expected a Commit message, got a different MLS content type";
    case Kind::MemberNotFound:
      return fmt::format("member not found in group: {}", detail_);
    case Kind::EmptyBatch:
      return "commit_batch called with empty ops — no roster mutation requested";
  }
  return "MLS error";
}

MlsSession::MlsSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
MlsSession::MlsSession(MlsSession&&) noexcept = default;
MlsSession& MlsSession::operator=(MlsSession&&) noexcept = default;
MlsSession::~MlsSession() = default;

std::uint64_t MlsSession::epoch() const { return state_->epoch; }
bool MlsSession::active() const { return state_->active; }
const Bytes& MlsSession::group_id() const { return state_->group_id; }

std::optional<JoinerMaterial> MlsSession::joiner_material(std::string_view key_id) const {
  auto it = state_->minted.find(key_id);
  if (it == state_->minted.end()) return std::nullopt;
  return it->second;
}

std::optional<std::array<std::uint8_t, 32>> MlsSession::member_signature_key(std::string_view key_id) const {
  auto it = state_->member_signature_keys.find(std::string(key_id));
  if (it == state_->member_signature_keys.end()) return std::nullopt;
  return it->second;
}

std::expected<SecretBytes, MlsError> MlsSession::export_secret(std::string_view label, ByteView context,
                                                               std::size_t length) const {
  if (!state_->active) return std::unexpected(MlsError(MlsError::Kind::Exporter, "group is inactive: own member was removed"));
  const auto secret = derive_secret(state_->secrets.exporter_secret, label);
  return expand_with_label(secret, "exported", hpke::sha256(context), length);
}

std::vector<std::string> MlsSession::member_key_ids() const {
  std::vector<std::string> ids;
  for (const auto& leaf : state_->tree)
    if (leaf) ids.push_back(dadur_base::utf8::to_lossy(dadur_base::as_chars(leaf->identity)));
  return ids;
}

std::expected<std::pair<MlsSession, RootSecret>, MlsError> MlsSession::create(std::string_view own_key_id,
                                                                              const std::vector<Member>& initial_members) {
  for (const auto& m : initial_members)
    if (!m.kex_pubkeys.mlkem768_pub) return std::unexpected(MlsError(MlsError::Kind::PeerLacksMlKem, m.key_id));
  auto state = std::make_unique<State>();
  SecretArray<32> own_seed;
  if (auto r = dadur_crypto::random::fill(own_seed.span()); !r)
    return std::unexpected(MlsError(MlsError::Kind::GroupCreation, fmt::format("own signature key: {}", err_text(r.error()))));
  auto signer = dadur_crypto::Ed25519Signer::from_seed(own_seed);
  if (!signer)
    return std::unexpected(MlsError(MlsError::Kind::GroupCreation, fmt::format("store own signature key: {}", err_text(signer.error()))));
  state->signer = std::move(*signer);
  auto group_id = dadur_crypto::random::bytes(32);
  auto enc = hpke::generate_key_pair();
  SecretArray<32> epoch_secret;
  if (!group_id || !enc || !dadur_crypto::random::fill(epoch_secret.span()))
    return std::unexpected(MlsError(MlsError::Kind::GroupCreation, "random source failed"));
  state->group_id = std::move(*group_id);

  LeafNode own;
  own.encryption_key = enc->key.public_key;
  const auto& pub = state->signer->public_key_bytes();
  own.signature_key.assign(pub.begin(), pub.end());
  own.identity = dadur_base::to_bytes(own_key_id);
  own.source = LEAF_SOURCE_KEY_PACKAGE;
  auto own_sig = sign_with_label(*state->signer, "LeafNodeTBS", own.tbs({}, 0));
  if (!own_sig) return std::unexpected(MlsError(MlsError::Kind::GroupCreation, own_sig.error()));
  own.signature = std::move(*own_sig);
  state->tree.emplace_back(std::move(own));
  state->own_leaf = 0;
  state->own_encryption_key = std::move(enc->key);

  // Epoch 0 starts from a random epoch secret.
  state->secrets.exporter_secret = derive_secret(epoch_secret, "exporter");
  state->secrets.confirmation_key = derive_secret(epoch_secret, "confirm");
  state->secrets.membership_key = derive_secret(epoch_secret, "membership");
  state->secrets.init_secret = derive_secret(epoch_secret, "init");
  state->interim_transcript_hash = interim_hash({}, mac(state->secrets.confirmation_key, {}));

  std::vector<KeyPackage> kps;
  for (const auto& m : initial_members) {
    auto kp = state->mint_member_key_package(m.key_id);
    if (!kp) return std::unexpected(kp.error());
    kps.push_back(std::move(kp->first));
    state->member_signature_keys.insert_or_assign(m.key_id, kp->second);
  }
  if (!kps.empty()) {
    auto c = state->commit(kps, {});
    if (!c) return std::unexpected(MlsError(MlsError::Kind::GroupCreation, c.error()));
  }
  auto root = state->export_root();
  if (!root) return std::unexpected(root.error());
  return std::pair{MlsSession(std::move(state)), std::move(*root)};
}

std::expected<AddOutcome, MlsError> MlsSession::commit_add(const Member& member) {
  if (!member.kex_pubkeys.mlkem768_pub) return std::unexpected(MlsError(MlsError::Kind::PeerLacksMlKem, member.key_id));
  auto kp = state_->mint_member_key_package(member.key_id);
  if (!kp) return std::unexpected(kp.error());
  auto c = state_->commit({kp->first}, {});
  if (!c) return std::unexpected(MlsError(MlsError::Kind::AddCommit, c.error()));
  state_->member_signature_keys.insert_or_assign(member.key_id, kp->second);
  auto root = state_->export_root();
  if (!root) return std::unexpected(root.error());
  return AddOutcome{std::move(c->commit), std::move(*c->welcome), std::move(*root)};
}

std::expected<RemoveOutcome, MlsError> MlsSession::commit_remove(std::string_view member_key_id) {
  auto leaf = state_->find_leaf(member_key_id);
  if (!leaf) return std::unexpected(MlsError(MlsError::Kind::MemberNotFound, std::string(member_key_id)));
  auto c = state_->commit({}, {*leaf});
  if (!c) return std::unexpected(MlsError(MlsError::Kind::RemoveCommit, c.error()));
  state_->member_signature_keys.erase(std::string(member_key_id));
  auto root = state_->export_root();
  if (!root) return std::unexpected(root.error());
  return RemoveOutcome{std::move(c->commit), std::move(*root)};
}

std::expected<BatchOutcome, MlsError> MlsSession::commit_batch(const std::vector<RosterOp>& ops) {
  if (ops.empty()) return std::unexpected(MlsError(MlsError::Kind::EmptyBatch));
  for (const auto& op : ops)
    if (op.kind == RosterOp::Kind::Add && !op.member.kex_pubkeys.mlkem768_pub)
      return std::unexpected(MlsError(MlsError::Kind::PeerLacksMlKem, op.member.key_id));
  std::vector<std::uint32_t> removes;
  for (const auto& op : ops) {
    if (op.kind != RosterOp::Kind::Remove) continue;
    auto leaf = state_->find_leaf(op.key_id);
    if (!leaf) return std::unexpected(MlsError(MlsError::Kind::MemberNotFound, op.key_id));
    if (std::ranges::find(removes, *leaf) == removes.end()) removes.push_back(*leaf);
  }
  std::vector<KeyPackage> adds;
  std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>> add_keys;
  for (const auto& op : ops) {
    if (op.kind != RosterOp::Kind::Add) continue;
    auto kp = state_->mint_member_key_package(op.member.key_id);
    if (!kp) return std::unexpected(kp.error());
    adds.push_back(std::move(kp->first));
    add_keys.emplace_back(op.member.key_id, kp->second);
  }
  auto c = state_->commit(adds, removes);
  if (!c) return std::unexpected(MlsError(MlsError::Kind::AddCommit, fmt::format("build commit: {}", c.error())));
  BatchOutcome out;
  out.commit = std::move(c->commit);
  if (c->welcome && !adds.empty()) out.welcomes.assign(adds.size(), *c->welcome);
  for (const auto& op : ops)
    if (op.kind == RosterOp::Kind::Remove) state_->member_signature_keys.erase(op.key_id);
  for (auto& [id, key] : add_keys) state_->member_signature_keys.insert_or_assign(id, key);
  auto root = state_->export_root();
  if (!root) return std::unexpected(root.error());
  out.root_secret = std::move(*root);
  return out;
}

std::expected<RootSecret, MlsError> MlsSession::process_commit(ByteView commit_bytes) {
  State& s = *state_;
  const auto wire = [](std::string t) { return std::unexpected(MlsError(MlsError::Kind::Wire, std::move(t))); };
  const auto refuse = [](std::string t) { return std::unexpected(MlsError(MlsError::Kind::ProcessMessage, std::move(t))); };

  Reader r{commit_bytes};
  const std::uint16_t version = r.u16();
  const std::uint16_t wire_format = r.u16();
  if (!r.ok || version != PROTOCOL_VERSION) return wire("commit decode: not a TLS-encoded MLS 1.0 message");
  if (wire_format == WIRE_PRIVATE_MESSAGE)
    return refuse("private messages are not used by this group");
  if (wire_format != WIRE_PUBLIC_MESSAGE) return wire(fmt::format("not a protocol message: wire format {}", wire_format));

  FramedContent content;
  content.group_id = r.vec();
  content.epoch = r.u64();
  if (r.u8() != SENDER_MEMBER) r.ok = false;
  content.sender = r.u32();
  (void)r.vec();
  content.content_type = r.u8();
  std::optional<Commit> commit;
  if (content.content_type == CONTENT_APPLICATION) {
    content.body = r.vec();
  } else if (content.content_type == CONTENT_COMMIT) {
    const std::size_t start = r.pos;
    commit = Commit::read(r);
    if (r.ok) content.body.assign(commit_bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                  commit_bytes.begin() + static_cast<std::ptrdiff_t>(r.pos));
  } else if (content.content_type != CONTENT_PROPOSAL) {
    r.ok = false;
  }
  if (!r.ok) return wire("commit decode: malformed PublicMessage");
  if (content.content_type != CONTENT_COMMIT) {
    if (content.group_id != s.group_id) return refuse("message for another group");
    return std::unexpected(MlsError(MlsError::Kind::NotACommit));
  }
  const Bytes signature = r.vec();
  const Bytes confirmation_tag = r.vec();
  const Bytes membership_tag = r.vec();
  if (!r.done()) return wire("commit decode: trailing or missing bytes");

  if (!s.active) return refuse("group is inactive: own member was removed");
  if (content.group_id != s.group_id) return refuse("message for another group");
  if (content.epoch != s.epoch)
    return refuse(fmt::format("wrong epoch: message for epoch {}, group is at epoch {}", content.epoch, s.epoch));
  if (content.sender >= s.tree.size() || !s.tree[content.sender]) return refuse("sender is not a member");
  if (content.sender == s.own_leaf) return refuse("a Commit of our own cannot be processed");
  const LeafNode& sender_leaf = *s.tree[content.sender];
  const GroupContext old_ctx = s.context();
  if (!verify_with_label(sender_leaf.signature_key, "FramedContentTBS", content_tbs(content, old_ctx), signature))
    return refuse("signature does not verify");
  Bytes tbm = content_tbs(content, old_ctx);
  const Bytes auth = auth_data(signature, confirmation_tag);
  tbm.insert(tbm.end(), auth.begin(), auth.end());
  if (!hpke::equal_ct(mac(s.secrets.membership_key, tbm), membership_tag)) return refuse("membership tag does not verify");
  if (!commit->path) return refuse("Commit without an UpdatePath");

  // Apply the proposals: removes, then adds.
  Tree next = s.tree;
  bool own_removed = false;
  for (const auto& p : commit->proposals) {
    if (p.type != PROPOSAL_REMOVE) continue;
    if (p.removed >= next.size() || !next[p.removed]) return refuse("Remove of an empty leaf");
    if (p.removed == content.sender) return refuse("a Commit cannot remove its own sender");
    if (p.removed == s.own_leaf) own_removed = true;
    next[p.removed].reset();
  }
  std::vector<std::uint32_t> added;
  for (const auto& p : commit->proposals) {
    if (p.type != PROPOSAL_ADD) continue;
    if (!p.key_package.valid()) return refuse("Add carries a KeyPackage whose signature does not verify");
    added.push_back(place_leaf(next, p.key_package.leaf));
  }
  truncate(next);
  if (own_removed) {
    // Removed: this member cannot follow into the new epoch.
    s.active = false;
    s.tree = std::move(next);
    return std::unexpected(MlsError(MlsError::Kind::Exporter, "group is inactive: own member was removed"));
  }
  const UpdatePath& path = *commit->path;
  if (path.leaf.source != LEAF_SOURCE_COMMIT || path.leaf.identity != sender_leaf.identity ||
      path.leaf.signature_key != sender_leaf.signature_key ||
      !verify_with_label(path.leaf.signature_key, "LeafNodeTBS", path.leaf.tbs(s.group_id, content.sender),
                         path.leaf.signature))
    return refuse("UpdatePath leaf does not verify");
  next[content.sender] = path.leaf;

  // Our copy of the path secret: recipients are the remaining earlier members in leaf order.
  std::optional<std::size_t> slot;
  std::size_t count = 0;
  for (std::uint32_t i = 0; i < next.size(); ++i) {
    if (!next[i] || i == content.sender || std::ranges::find(added, i) != added.end()) continue;
    if (i == s.own_leaf) slot = count;
    ++count;
  }
  if (!slot || count != path.encrypted_path_secret.size()) return refuse("UpdatePath does not match the group");
  GroupContext provisional{s.group_id, s.epoch + 1, tree_hash(next), s.confirmed_transcript_hash};
  auto path_secret = decrypt_with_label(*s.own_encryption_key, "UpdatePathNode", provisional.encode(),
                                        path.encrypted_path_secret[*slot]);
  if (!path_secret || path_secret->size() != 32) return refuse("path secret does not open");
  auto root_key = node_key(derive_secret(*path_secret, "node"));
  if (!root_key || root_key->public_key != path.node_public_key) return refuse("path secret does not match the UpdatePath");
  const auto commit_secret = derive_secret(*path_secret, "path");

  const Bytes confirmed = confirmed_hash(s.interim_transcript_hash, content, signature);
  GroupContext next_ctx{s.group_id, s.epoch + 1, tree_hash(next), confirmed};
  const auto joiner_secret =
      expand_with_label(hpke::hkdf_extract(s.secrets.init_secret, commit_secret), "joiner", next_ctx.encode(), 32);
  EpochSecrets next_secrets = derive_epoch(joiner_secret, next_ctx);
  if (!hpke::equal_ct(mac(next_secrets.confirmation_key, confirmed), confirmation_tag))
    return refuse("confirmation tag does not verify");

  s.tree = std::move(next);
  s.epoch += 1;
  s.secrets = std::move(next_secrets);
  s.confirmed_transcript_hash = confirmed;
  s.interim_transcript_hash = interim_hash(confirmed, confirmation_tag);
  return s.export_root();
}

std::expected<std::pair<MlsSession, RootSecret>, MlsError> MlsSession::join(const JoinerMaterial& material,
                                                                           ByteView welcome_bytes) {
  const auto malformed = [](std::string t) {
    return std::unexpected(MlsError(MlsError::Kind::Wire, fmt::format("welcome decode: {}", t)));
  };
  const auto reject = [](std::string t) { return std::unexpected(MlsError(MlsError::Kind::WelcomeProcessing, std::move(t))); };

  Reader r{welcome_bytes};
  const std::uint16_t version = r.u16();
  const std::uint16_t wire_format = r.u16();
  const std::uint16_t suite = r.u16();
  const Bytes secrets_list = r.vec();
  const Bytes sealed_info = r.vec();
  if (!r.done() || version != PROTOCOL_VERSION || wire_format != WIRE_WELCOME) return malformed("not an MLS Welcome");
  if (suite != CIPHERSUITE) return reject(fmt::format("ciphersuite {:#06x} is not 0x004D", suite));

  Reader kr{material.key_package};
  const KeyPackage kp = KeyPackage::read(kr);
  if (!kr.done()) return reject("the pre-staged KeyPackage does not decode");
  const Bytes own_ref = kp.ref();
  std::optional<HpkeCiphertext> mine;
  Reader sr{secrets_list};
  while (sr.ok && sr.pos < secrets_list.size()) {
    const Bytes ref = sr.vec();
    HpkeCiphertext ct = HpkeCiphertext::read(sr);
    if (sr.ok && ref == own_ref) mine = std::move(ct);
  }
  if (!sr.done()) return malformed("malformed secrets list");
  if (!mine) return reject("the Welcome holds no secrets for this KeyPackage");

  auto init_key = hpke::derive_key_pair(material.init_seed.span());
  auto enc_key = hpke::derive_key_pair(material.encryption_seed.span());
  auto signer = dadur_crypto::Ed25519Signer::from_seed(material.signature_seed);
  if (!init_key || !enc_key || !signer || init_key->public_key != kp.init_key ||
      enc_key->public_key != kp.leaf.encryption_key)
    return reject("the pre-staged key material does not match its KeyPackage");

  auto group_secrets = decrypt_with_label(*init_key, "Welcome", sealed_info, *mine);
  if (!group_secrets) return reject(fmt::format("group secrets do not open: {}", group_secrets.error()));
  Reader gr{*group_secrets};
  Bytes joiner_secret = gr.vec();
  const std::uint8_t has_path = gr.u8();
  (void)gr.vec();
  if (!gr.done() || has_path != 0 || joiner_secret.size() != 32) {
    OPENSSL_cleanse(joiner_secret.data(), joiner_secret.size());
    return reject("group secrets malformed");
  }
  const SecretBytes joiner(joiner_secret);
  OPENSSL_cleanse(joiner_secret.data(), joiner_secret.size());
  const SecretArray<32> zero_psk;
  const auto member_secret = hpke::hkdf_extract(joiner, zero_psk);
  const auto welcome_secret = derive_secret(member_secret, "welcome");
  const auto welcome_key = expand_with_label(welcome_secret, "key", {}, 32);
  const auto welcome_nonce = expand_with_label(welcome_secret, "nonce", {}, 12);
  auto info_bytes = hpke::aead_open(welcome_key, welcome_nonce, {}, sealed_info);
  if (!info_bytes) return reject("GroupInfo does not open");

  Reader ir{*info_bytes};
  const std::size_t tbs_start = 0;
  GroupContext ctx = GroupContext::read(ir);
  const Bytes extensions = ir.vec();
  const Bytes confirmation_tag = ir.vec();
  const std::uint32_t signer_leaf = ir.u32();
  const std::size_t tbs_end = ir.pos;
  const Bytes gi_signature = ir.vec();
  if (!ir.done()) return reject("GroupInfo malformed");
  Reader er{extensions};
  const std::uint16_t ext_type = er.u16();
  const Bytes tree_bytes = er.vec();
  if (!er.done() || ext_type != EXTENSION_RATCHET_TREE) return reject("GroupInfo carries no ratchet tree");
  auto tree = read_tree(tree_bytes);
  if (!tree) return reject("ratchet tree malformed");
  if (tree_hash(*tree) != ctx.tree_hash) return reject("ratchet tree does not match the group context");
  if (signer_leaf >= tree->size() || !(*tree)[signer_leaf]) return reject("GroupInfo signer is not a member");
  const ByteView tbs(info_bytes->data() + tbs_start, tbs_end - tbs_start);
  if (!verify_with_label((*tree)[signer_leaf]->signature_key, "GroupInfoTBS", tbs, gi_signature))
    return reject("GroupInfo signature does not verify");
  std::optional<std::uint32_t> own_leaf;
  for (std::uint32_t i = 0; i < tree->size(); ++i)
    if ((*tree)[i] && *(*tree)[i] == kp.leaf) own_leaf = i;
  if (!own_leaf) return reject("our leaf is not in the ratchet tree");

  EpochSecrets secrets = derive_epoch(joiner, ctx);
  if (!hpke::equal_ct(mac(secrets.confirmation_key, ctx.confirmed_transcript_hash), confirmation_tag))
    return reject("confirmation tag does not verify");

  auto state = std::make_unique<State>();
  state->group_id = ctx.group_id;
  state->epoch = ctx.epoch;
  state->tree = std::move(*tree);
  state->own_leaf = *own_leaf;
  state->signer = std::move(*signer);
  state->own_encryption_key = std::move(*enc_key);
  state->secrets = std::move(secrets);
  state->confirmed_transcript_hash = ctx.confirmed_transcript_hash;
  state->interim_transcript_hash = interim_hash(ctx.confirmed_transcript_hash, confirmation_tag);
  auto root = state->export_root();
  if (!root) return std::unexpected(root.error());
  return std::pair{MlsSession(std::move(state)), std::move(*root)};
}

}  // namespace dadur_edge::transport::realtime_av_mls
