"""Trust-graph questions from Python: a community's duty holders. Rows are seeded with the
databases' own clients (sqlite3, psql) on a SQLite file and, with a server, a fresh PostgreSQL
database; results are read back with Python's json."""
import json

import pytest

from dadur_persist import Engine
from test_engine_aux_stores import ago, is_sqlite, sql

# `dsn` (the dialect fixture) comes from conftest.py.


@pytest.fixture
def engine(dsn):
    return Engine(dsn, "node")


def seed_community(dsn):
    """Community "c1" (majority): b_user and a_user (user keys), agent_x (not owner-bound),
    gone_user (removed a day ago) and soon_user (removal dated a day ahead); community "c2"
    (founder_only) with no founder."""
    pg = not is_sqlite(dsn)
    t = (lambda name: "zuzadezuz." + name) if pg else (lambda name: name)
    env = "'{}'::jsonb" if pg else "'{}'"
    blob = "'\\x00'::bytea" if pg else "x'00'"
    keys = {"c1": "community", "c2": "community", "a_user": "user", "b_user": " agent, user",
            "agent_x": "agent", "gone_user": "user", "soon_user": "user"}
    statements = []
    for key_id, identity_type in keys.items():
        statements.append(
            f"INSERT INTO {t('federation_keys')} (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
            f"valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
            f"scrub_timestamp, persist_row_hash) VALUES ('{key_id}', 'pk', 'hybrid', '{identity_type}', '{key_id}', "
            f"'{ago(400)}', {env}, {blob}, 'sig', '{key_id}', '{ago(400)}', 'h')")
    def roster(*members):
        return json.dumps([{"key_id": k, "joined_at": "2025-01-01T00:00:00Z", "role": r} for k, r in members])
    for community, protocol, members in (
            ("c1", "majority", roster(("b_user", "member"), ("agent_x", "member"), ("a_user", "member"),
                                      ("gone_user", "member"), ("soon_user", "member"))),
            ("c2", "founder_only", roster(("a_user", "member")))):
        statements.append(
            f"INSERT INTO {t('federation_communities')} (community_key_id, community_name, members, founded_at, "
            f"consensus_protocol, persist_row_hash) VALUES ('{community}', 'n', '{members}', '2025-01-01T00:00:00+00:00', "
            f"'{protocol}', 'h')")
    for member, effective in (("gone_user", ago(1)), ("soon_user", ago(-1))):
        statements.append(
            f"INSERT INTO {t('federation_community_membership_revocations')} (community_key_id, removed_identity_key_id, "
            f"removed_at, effective_at, persist_row_hash) VALUES ('c1', '{member}', '{ago(2)}', '{effective}', 'h')")
    sql(dsn, "; ".join(statements))


def test_duty_holders_for_community_json(engine, dsn):
    seed_community(dsn)
    for duty in ("moderate", "takedown", "review", ""):
        text = engine.duty_holders_for_community_json("c1", duty)
        assert json.loads(text) == ["a_user", "b_user", "soon_user"]
        assert text == '["a_user","b_user","soon_user"]'
    assert engine.duty_holders_for_community_json("c2", "moderate") == "[]"
    assert engine.duty_holders_for_community_json("nowhere", "moderate") == "[]"
    assert engine.duty_holders_for_community_json("", "moderate") == "[]"
    with pytest.raises(TypeError):
        engine.duty_holders_for_community_json("c1")

    table = "federation_communities"
    sql(dsn, f"ALTER TABLE {table} RENAME TO communities_gone",
        f"ALTER TABLE zuzadezuz.{table} RENAME TO communities_gone")
    with pytest.raises(RuntimeError) as raised:
        engine.duty_holders_for_community_json("c1", "moderate")
    assert "federation_backend" in str(raised.value)
    # An empty community id reads nothing, so it still answers.
    assert engine.duty_holders_for_community_json("", "moderate") == "[]"
