// The AV group layer and the stream's key epochs: HPKE with the X-Wing KEM checked against
// pyca/cryptography both ways, then a creator and members built from the material it minted
// moving through adds, removes and batches together.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/src/hex.hpp"
#include "edge/transport/realtime_av.hpp"
#include "edge/transport/realtime_av_mls.hpp"
#include "edge/transport/realtime_av_session.hpp"
#include "edge/transport/xwing_hpke.hpp"
#include "testing/src/testing.hpp"

namespace dadur_edge::transport {
namespace {

using realtime_av::EpochDek;
using realtime_av::StreamIdBytes;
using realtime_av_mls::Member;
using realtime_av_mls::MlsError;
using realtime_av_mls::MlsSession;
using realtime_av_mls::RosterOp;
using namespace realtime_av_session;

Member member(std::string id, bool with_mlkem = true) {
  Member m;
  m.key_id = std::move(id);
  m.kex_pubkeys.x25519_pub.fill(9);
  if (with_mlkem) m.kex_pubkeys.mlkem768_pub = std::vector<std::uint8_t>(1184, 1);
  return m;
}

StreamIdBytes stream_of(std::uint8_t v) {
  StreamIdBytes s{};
  s.fill(v);
  return s;
}

std::string hex(dadur_base::ByteView b) { return dadur_base::hex::encode(b); }

// ---- HPKE -----------------------------------------------------------------------------------

TEST(XWingHpke, SealOpenAndRefusals) {
  auto key = hpke::generate_key_pair();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key.public_key.size(), hpke::PUBLIC_KEY_LEN);
  const auto msg = dadur_base::to_bytes("path secret");
  const auto info = dadur_base::to_bytes("info");
  const auto aad = dadur_base::to_bytes("aad");
  auto sealed = hpke::seal(key->key.public_key, info, aad, msg);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->enc.size(), hpke::ENC_LEN);
  auto opened = hpke::open(key->key, sealed->enc, info, aad, sealed->ciphertext);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->data(), opened->data() + opened->size()), "path secret");

  // The same seed gives the same key; any change to what is bound refuses to open.
  auto again = hpke::derive_key_pair(key->seed.span());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key, key->key.public_key);
  auto other = hpke::generate_key_pair();
  auto tampered_enc = sealed->enc;
  tampered_enc[5] ^= 1;
  auto tampered_x = sealed->enc;
  tampered_x.back() ^= 1;
  EXPECT_FALSE(hpke::open(other->key, sealed->enc, info, aad, sealed->ciphertext));
  EXPECT_FALSE(hpke::open(key->key, tampered_enc, info, aad, sealed->ciphertext));
  EXPECT_FALSE(hpke::open(key->key, tampered_x, info, aad, sealed->ciphertext));
  EXPECT_FALSE(hpke::open(key->key, sealed->enc, dadur_base::to_bytes("other"), aad, sealed->ciphertext));
  EXPECT_FALSE(hpke::open(key->key, sealed->enc, info, {}, sealed->ciphertext));
  EXPECT_FALSE(hpke::seal(std::vector<std::uint8_t>(100), info, aad, msg));
}

// pyca/cryptography's HPKE suite MLKEM768_X25519 / HKDF-SHA256 / AES-256-GCM, with a key made
// from the same ML-KEM-768 seed and X25519 secret: it opens ours and we open its.
TEST(XWingHpke, InteroperatesWithPyca) {
  DADUR_REQUIRE_PYCA();
  auto key = hpke::generate_key_pair();
  ASSERT_TRUE(key);
  const auto info = dadur_base::to_bytes("dadur hpke cross-check");
  auto ours = hpke::seal(key->key.public_key, info, {}, dadur_base::to_bytes("sealed by us"));
  ASSERT_TRUE(ours);
  dadur_base::Bytes ours_wire = ours->enc;
  ours_wire.insert(ours_wire.end(), ours->ciphertext.begin(), ours->ciphertext.end());
  const std::string script = R"(
import sys, hashlib
from cryptography.hazmat.primitives import hpke
from cryptography.hazmat.primitives.asymmetric import mlkem, x25519
seed = bytes.fromhex(sys.argv[1])
expanded = hashlib.shake_256(seed).digest(96)
key = hpke.MLKEM768X25519PrivateKey(mlkem.MLKEM768PrivateKey.from_seed_bytes(expanded[:64]),
                                    x25519.X25519PrivateKey.from_private_bytes(expanded[64:]))
suite = hpke.Suite(hpke.KEM.MLKEM768_X25519, hpke.KDF.HKDF_SHA256, hpke.AEAD.AES_256_GCM)
info = bytes.fromhex(sys.argv[3])
print(suite.decrypt(bytes.fromhex(sys.argv[2]), key, info=info).decode())
print(suite.encrypt(b"sealed by pyca", key.public_key(), info=info).hex())
)";
  auto r = dadur_testing::run_process(
      {dadur_testing::pyca_python(), "-c", script, hex(key->seed.span()), hex(ours_wire), hex(info)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(r.out.substr(0, nl), "sealed by us");
  auto theirs = dadur_base::hex::decode(r.out.substr(nl + 1, r.out.size() - nl - 2));
  ASSERT_TRUE(theirs);
  ASSERT_GT(theirs->size(), hpke::ENC_LEN);
  const dadur_base::ByteView t(*theirs);
  auto opened = hpke::open(key->key, t.first(hpke::ENC_LEN), info, {}, t.subspan(hpke::ENC_LEN));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(std::string(opened->data(), opened->data() + opened->size()), "sealed by pyca");
}

// ---- The group ------------------------------------------------------------------------------

std::string text_of(const MlsError& e) { return e.to_string(); }

TEST(MlsGroup, CreateListsMembersAndRefusesMembersWithoutMlKem) {
  auto bad = MlsSession::create("creator", {member("a"), member("no-kem", false), member("also-bad", false)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(text_of(bad.error()), "peer no-kem lacks ML-KEM-768 advertisement; required by ciphersuite 0x004D");

  auto alone = MlsSession::create("creator", {});
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->first.epoch(), 0u);
  EXPECT_EQ(alone->first.member_key_ids(), std::vector<std::string>{"creator"});

  auto three = MlsSession::create("creator", {member("a"), member("b")});
  ASSERT_TRUE(three);
  EXPECT_EQ(three->first.epoch(), 1u);
  EXPECT_EQ(three->first.member_key_ids(), (std::vector<std::string>{"creator", "a", "b"}));
  EXPECT_TRUE(three->first.member_signature_key("a"));
  EXPECT_TRUE(three->first.joiner_material("b"));

  // The root secret is the exporter's output under the epoch key label.
  auto exported = three->first.export_secret(realtime_av_mls::EPOCH_DEK_EXPORTER_LABEL, {}, 32);
  ASSERT_TRUE(exported);
  EXPECT_TRUE(std::equal(exported->data(), exported->data() + 32, three->second.data()));

  auto invalid = MlsSession::create("creator", {member(std::string("bad\xff" "id"))});
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->first.member_key_ids()[1], "bad\xEF\xBF\xBD" "id");
}

TEST(MlsGroup, MembersFollowAddsRemovesAndBatches) {
  auto created = MlsSession::create("creator", {});
  ASSERT_TRUE(created);
  MlsSession creator = std::move(created->first);

  auto add_a = creator.commit_add(member("a"));
  ASSERT_TRUE(add_a) << add_a.error().to_string();
  auto a = MlsSession::join(*creator.joiner_material("a"), add_a->welcome);
  ASSERT_TRUE(a) << a.error().to_string();
  MlsSession member_a = std::move(a->first);
  EXPECT_EQ(a->second, add_a->root_secret);
  EXPECT_EQ(member_a.epoch(), creator.epoch());
  EXPECT_EQ(member_a.member_key_ids(), creator.member_key_ids());

  auto add_b = creator.commit_add(member("b"));
  ASSERT_TRUE(add_b);
  auto root_a = member_a.process_commit(add_b->commit);
  ASSERT_TRUE(root_a) << root_a.error().to_string();
  EXPECT_EQ(*root_a, add_b->root_secret);
  auto b = MlsSession::join(*creator.joiner_material("b"), add_b->welcome);
  ASSERT_TRUE(b) << b.error().to_string();
  MlsSession member_b = std::move(b->first);
  EXPECT_EQ(b->second, add_b->root_secret);

  // A stale Commit (already applied) is refused and changes nothing.
  const auto epoch_before = member_a.epoch();
  auto stale = member_a.process_commit(add_b->commit);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), MlsError::Kind::ProcessMessage);
  EXPECT_EQ(member_a.epoch(), epoch_before);

  // Batch: two adds and one remove in one Commit.
  auto batch = creator.commit_batch({RosterOp::add(member("c")), RosterOp::remove("b"), RosterOp::add(member("d"))});
  ASSERT_TRUE(batch) << batch.error().to_string();
  EXPECT_EQ(creator.epoch(), epoch_before + 1);
  ASSERT_EQ(batch->welcomes.size(), 2u);
  EXPECT_EQ(batch->welcomes[0], batch->welcomes[1]);
  EXPECT_FALSE(creator.member_signature_key("b"));
  EXPECT_TRUE(creator.member_signature_key("d"));
  auto after_batch = member_a.process_commit(batch->commit);
  ASSERT_TRUE(after_batch) << after_batch.error().to_string();
  EXPECT_EQ(*after_batch, batch->root_secret);
  auto c = MlsSession::join(*creator.joiner_material("c"), batch->welcomes[0]);
  auto d = MlsSession::join(*creator.joiner_material("d"), batch->welcomes[1]);
  ASSERT_TRUE(c && d);
  EXPECT_EQ(c->second, batch->root_secret);
  EXPECT_EQ(d->second, batch->root_secret);
  const auto id_list = creator.member_key_ids();
  const std::set<std::string> ids(id_list.begin(), id_list.end());
  EXPECT_EQ(ids, (std::set<std::string>{"creator", "a", "c", "d"}));

  // The removed member cannot follow: its group goes inactive.
  auto removed = member_b.process_commit(batch->commit);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), MlsError::Kind::Exporter);
  EXPECT_FALSE(member_b.active());
  EXPECT_FALSE(member_b.export_secret("x", {}, 32));

  // Only removes: no Welcome; the remaining members agree.
  auto only_removes = creator.commit_batch({RosterOp::remove("c")});
  ASSERT_TRUE(only_removes);
  EXPECT_TRUE(only_removes->welcomes.empty());
  EXPECT_EQ(*member_a.process_commit(only_removes->commit), only_removes->root_secret);
  EXPECT_EQ(*d->first.process_commit(only_removes->commit), only_removes->root_secret);

  auto remove_a = creator.commit_remove("a");
  ASSERT_TRUE(remove_a);
  EXPECT_EQ(*d->first.process_commit(remove_a->commit), remove_a->root_secret);
  EXPECT_FALSE(member_a.process_commit(remove_a->commit));
  EXPECT_EQ(creator.member_key_ids(), d->first.member_key_ids());
}

TEST(MlsGroup, RefusalsLeaveTheEpoch) {
  auto created = MlsSession::create("creator", {member("a")});
  ASSERT_TRUE(created);
  MlsSession& s = created->first;
  const auto epoch = s.epoch();

  struct Case {
    const char* name;
    std::expected<void, MlsError> result;
    std::string text;
  };
  auto drop = [](auto r) -> std::expected<void, MlsError> {
    if (r) return {};
    return std::unexpected(r.error());
  };
  auto app = [&] {
    // A PublicMessage carrying application data for this group and epoch.
    dadur_base::Bytes m{0, 1, 0, 1, static_cast<std::uint8_t>(s.group_id().size())};
    m.insert(m.end(), s.group_id().begin(), s.group_id().end());
    for (int i = 7; i >= 0; --i) m.push_back(static_cast<std::uint8_t>(epoch >> (8 * i)));
    m.insert(m.end(), {1, 0, 0, 0, 1, 0, 1, 2, 'h', 'i'});
    return m;
  }();
  const std::vector<Case> cases = {
      {"remove unknown", drop(s.commit_remove("nobody")), "member not found in group: nobody"},
      {"empty batch", drop(s.commit_batch({})), "commit_batch called with empty ops — no roster mutation requested"},
      {"batch add lacks kem", drop(s.commit_batch({RosterOp::remove("a"), RosterOp::add(member("x", false))})),
       "peer x lacks ML-KEM-768 advertisement; required by ciphersuite 0x004D"},
      {"batch unknown remove", drop(s.commit_batch({RosterOp::add(member("y")), RosterOp::remove("ghost")})),
       "member not found in group: ghost"},
      {"add lacks kem", drop(s.commit_add(member("z", false))),
       "peer z lacks ML-KEM-768 advertisement; required by ciphersuite 0x004D"},
      {"not mls", drop(s.process_commit(dadur_base::to_bytes("not an MLS message"))),
       "MLS wire deserialize failed: commit decode: not a TLS-encoded MLS 1.0 message"},
      {"truncated", drop(s.process_commit(dadur_base::Bytes{0, 1, 0, 1, 5})),
       "MLS wire deserialize failed: commit decode: malformed PublicMessage"},
      {"application", drop(s.process_commit(app)), "expected a Commit message, got a different MLS content type"},
      {"welcome is no commit", drop(s.process_commit(dadur_base::Bytes{0, 1, 0, 3, 0, 0x4d, 0, 0})),
       "MLS wire deserialize failed: not a protocol message: wire format 3"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().to_string(), c.text) << c.name;
  }
  EXPECT_EQ(s.epoch(), epoch);
  EXPECT_EQ(s.member_key_ids(), (std::vector<std::string>{"creator", "a"}));
}

TEST(MlsGroup, ForgedOrForeignCommitsAreRefused) {
  auto g1 = MlsSession::create("creator", {});
  auto g2 = MlsSession::create("creator", {});
  ASSERT_TRUE(g1 && g2);
  auto add = g1->first.commit_add(member("a"));
  ASSERT_TRUE(add);
  auto a = MlsSession::join(*g1->first.joiner_material("a"), add->welcome);
  ASSERT_TRUE(a);
  auto next = g1->first.commit_add(member("b"));
  ASSERT_TRUE(next);

  // A flipped byte anywhere in the signed part or the tags is refused without a change.
  for (std::size_t at : {std::size_t{40}, next->commit.size() / 2, next->commit.size() - 1}) {
    auto forged = next->commit;
    forged[at] ^= 0x01;
    auto r = a->first.process_commit(forged);
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(a->first.epoch(), 1u) << at;
  }
  // A Welcome opens only with the material it was made for.
  auto wrong = MlsSession::join(*g1->first.joiner_material("b"), add->welcome);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), MlsError::Kind::WelcomeProcessing);
  // Another group's Commit.
  auto foreign = g2->first.commit_add(member("a"));
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(a->first.process_commit(foreign->commit));
  EXPECT_TRUE(a->first.process_commit(next->commit));
  EXPECT_EQ(a->first.epoch(), 2u);
}

TEST(MlsGroup, AJoinedMemberCanCommitToo) {
  auto created = MlsSession::create("creator", {});
  ASSERT_TRUE(created);
  MlsSession& creator = created->first;
  auto add_a = creator.commit_add(member("a"));
  ASSERT_TRUE(add_a);
  auto a = MlsSession::join(*creator.joiner_material("a"), add_a->welcome);
  ASSERT_TRUE(a);
  auto add_b = creator.commit_add(member("b"));
  ASSERT_TRUE(add_b);
  ASSERT_TRUE(a->first.process_commit(add_b->commit));
  // The joined member removes b; the creator follows.
  auto by_a = a->first.commit_remove("b");
  ASSERT_TRUE(by_a) << by_a.error().to_string();
  auto followed = creator.process_commit(by_a->commit);
  ASSERT_TRUE(followed) << followed.error().to_string();
  EXPECT_EQ(*followed, by_a->root_secret);
  EXPECT_EQ(creator.member_key_ids(), (std::vector<std::string>{"creator", "a"}));
  // And the creator's next Commit reaches the member's refreshed leaf key.
  auto again = creator.commit_add(member("c"));
  ASSERT_TRUE(again);
  auto a_next = a->first.process_commit(again->commit);
  ASSERT_TRUE(a_next) << a_next.error().to_string();
  EXPECT_EQ(*a_next, again->root_secret);
}

// ---- The stream's epochs ------------------------------------------------------------------

bool same(const EpochDek& a, const EpochDek& b) { return a == b; }

TEST(AvSession, CreatorAndJoinersAgreeOnEveryEpoch) {
  const auto stream = stream_of(7);
  auto created = AvSession::create(stream, "creator", {});
  ASSERT_TRUE(created);
  AvSession creator = std::move(created->first);
  EXPECT_EQ(creator.epoch(), 0u);

  auto join_a = creator.advance_epoch(Join{member("a")});
  ASSERT_TRUE(join_a) << join_a.error().to_string();
  EXPECT_EQ(join_a->epoch, 1u);
  ASSERT_EQ(join_a->welcome_bytes.size(), 1u);
  AvSession a = AvSession::new_joiner(stream, creator.joiner_material("a"));
  auto dek_a = a.process_welcome(join_a->welcome_bytes[0]);
  ASSERT_TRUE(dek_a) << dek_a.error().to_string();
  EXPECT_TRUE(same(*dek_a, join_a->epoch_dek));
  EXPECT_EQ(a.epoch(), 1u);
  auto twice = a.process_welcome(join_a->welcome_bytes[0]);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "session already initialized — process_welcome is single-shot");

  auto join_b = creator.advance_epoch(Join{member("b")});
  ASSERT_TRUE(join_b);
  auto a2 = a.process_commit(join_b->commit_bytes);
  ASSERT_TRUE(a2);
  EXPECT_TRUE(same(*a2, join_b->epoch_dek));
  AvSession b = AvSession::new_joiner(stream, creator.joiner_material("b"));
  ASSERT_TRUE(b.process_welcome(join_b->welcome_bytes[0]));

  // The epoch key is the group's export under the epoch key label.
  auto exported = creator.mls()->export_secret(realtime_av_mls::EPOCH_DEK_EXPORTER_LABEL, {}, 32);
  ASSERT_TRUE(exported);
  EXPECT_TRUE(std::equal(exported->data(), exported->data() + 32, join_b->epoch_dek.data()));

  // Roster: two in, one out, in one Commit.
  auto roster = creator.advance_epoch(SetRoster{{member("creator"), member("a"), member("c"), member("d")}});
  ASSERT_TRUE(roster) << roster.error().to_string();
  EXPECT_EQ(roster->epoch, 3u);
  ASSERT_EQ(roster->welcome_bytes.size(), 2u);
  EXPECT_EQ(roster->welcome_bytes[0], roster->welcome_bytes[1]);
  auto a3 = a.process_commit(roster->commit_bytes);
  ASSERT_TRUE(a3);
  EXPECT_TRUE(same(*a3, roster->epoch_dek));
  AvSession c = AvSession::new_joiner(stream, creator.joiner_material("c"));
  ASSERT_TRUE(c.process_welcome(roster->welcome_bytes[0]));
  EXPECT_EQ(c.epoch(), 3u);

  // The removed member cannot follow, and cannot open chunks of the new epoch.
  const auto b_epoch = b.epoch();
  auto b_next = b.process_commit(roster->commit_bytes);
  ASSERT_FALSE(b_next);
  EXPECT_EQ(b.epoch(), b_epoch);
  const auto transit = stream_of(1);
  auto chunk = realtime_av::seal_av_chunk(dadur_base::to_bytes("frame"), transit, {}, 0, roster->epoch_dek, stream,
                                          roster->epoch, 0, 1, {0, 0, 0});
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(realtime_av::open_av_chunk(*chunk, transit, {}, 0, *a3));
  EXPECT_FALSE(realtime_av::open_av_chunk(*chunk, transit, {}, 0, join_b->epoch_dek));

  // Same roster again: nothing to do, epoch unchanged.
  auto same_roster = creator.advance_epoch(SetRoster{{member("creator"), member("a"), member("c"), member("d")}});
  ASSERT_FALSE(same_roster);
  EXPECT_EQ(same_roster.error().kind(), AvSessionError::Kind::Mls);
  EXPECT_EQ(same_roster.error().to_string(),
            "MLS layer error: commit_batch called with empty ops — no roster mutation requested");
  EXPECT_EQ(creator.epoch(), 3u);

  auto leave = creator.advance_epoch(Leave{"a"});
  ASSERT_TRUE(leave);
  EXPECT_TRUE(leave->welcome_bytes.empty());
  EXPECT_EQ(leave->epoch, 4u);
  auto c4 = c.process_commit(leave->commit_bytes);
  ASSERT_TRUE(c4);
  EXPECT_TRUE(same(*c4, leave->epoch_dek));
  EXPECT_FALSE(a.process_commit(leave->commit_bytes));

  auto batch = creator.advance_epoch(Batch{{RosterOp::add(member("e"))}});
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->welcome_bytes.size(), 1u);
  EXPECT_TRUE(same(*c.process_commit(batch->commit_bytes), batch->epoch_dek));
  // A stale Commit is refused and the member stays where it is.
  auto stale = c.process_commit(batch->commit_bytes);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().to_string().starts_with("MLS layer error: MLS process_message failed: wrong epoch"));
  EXPECT_EQ(c.epoch(), 5u);
}

TEST(AvSession, RefusalsBeforeAndAroundTheWelcome) {
  const auto stream = stream_of(8);
  auto created = AvSession::create(stream, "creator", {member("a")});
  ASSERT_TRUE(created);
  AvSession& creator = created->first;
  EXPECT_EQ(creator.epoch(), 1u);

  auto no_kem = creator.advance_epoch(Join{member("plain", false)});
  ASSERT_FALSE(no_kem);
  EXPECT_EQ(no_kem.error().to_string(), "peer plain lacks ML-KEM-768 — required by ciphersuite 0x004D (HNDL discipline)");
  EXPECT_EQ(creator.epoch(), 1u);
  auto create_no_kem = AvSession::create(stream, "creator", {member("plain", false)});
  ASSERT_FALSE(create_no_kem);
  EXPECT_EQ(create_no_kem.error().kind(), AvSessionError::Kind::PeerLacksMlKem);

  AvSession waiting = AvSession::new_joiner(stream, std::nullopt);
  const std::string used = "AvSession used before process_welcome completed the joiner handshake";
  EXPECT_EQ(waiting.advance_epoch(Join{member("x")}).error().to_string(), used);
  EXPECT_EQ(waiting.advance_epoch_batch({RosterOp::remove("a")}).error().to_string(), used);
  EXPECT_EQ(waiting.process_commit(dadur_base::Bytes{1, 2}).error().to_string(), used);
  EXPECT_EQ(waiting.advance_epoch(Leave{"a"}).error().kind(), AvSessionError::Kind::UsedBeforeWelcome);
  EXPECT_FALSE(waiting.joined());
  EXPECT_EQ(waiting.process_welcome(dadur_base::Bytes{1}).error().to_string(),
            "joiner has no pre-staged KeyPackage material — construct via AvSession::new_joiner");

  auto join_b = creator.advance_epoch(Join{member("b")});
  ASSERT_TRUE(join_b);
  AvSession b = AvSession::new_joiner(stream, creator.joiner_material("b"));
  auto malformed = b.process_welcome(dadur_base::to_bytes("garbage"));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind(), AvSessionError::Kind::WelcomeMalformed);
  EXPECT_TRUE(malformed.error().to_string().starts_with("welcome bytes malformed: "));
  // Material minted for "a" does not open b's Welcome.
  AvSession wrong = AvSession::new_joiner(stream, creator.joiner_material("a"));
  auto rejected = wrong.process_welcome(join_b->welcome_bytes[0]);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind(), AvSessionError::Kind::WelcomeRejected);
  EXPECT_TRUE(rejected.error().to_string().starts_with("welcome rejected by MLS layer: "));
  EXPECT_FALSE(wrong.joined());
  // Failed attempts leave the joiner able to take its own Welcome.
  ASSERT_TRUE(b.process_welcome(join_b->welcome_bytes[0]));
  EXPECT_EQ(b.epoch(), 2u);
}

}  // namespace
}  // namespace dadur_edge::transport
