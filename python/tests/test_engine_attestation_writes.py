"""The checks put_attestation runs before the admission rules: the dimension policy of "scores",
consent records, the closed set of cohort scopes, the write-path cohort scope and repeated
structural composers; and the checks of the local-tier writes. Called as a
user calls them, on a SQLite file and, with DADUR_TEST_PG_URL, a fresh PostgreSQL database;
attestations are signed by pyca/cryptography."""
import json
import sqlite3
import subprocess

import pytest

from test_engine_methods import (  # noqa: F401  (fixtures)
    hybrid_engine, seeds, signed_attestation, signed_key_record, wait_complete)


def test_put_attestation_write_checks(dsn, seeds):
    e = hybrid_engine(dsn, seeds)
    s = {"agent": "88" * 32, "peer": "99" * 32}
    ids = {}
    for name in s:
        rec, _ = signed_key_record(name, "agent", s)
        e.register_federation_key(json.dumps(rec))
        ids[name] = rec["record"]["key_id"]

    def put(envelope, attestation_type="scores", **fields):
        text = signed_attestation(s, "agent", ids["agent"], attestation_type, envelope)
        doc = json.loads(text)
        doc["attestation"].update(fields)
        return e.put_attestation(json.dumps(doc))

    consent = {"subject_kind": "consent_record", "dimension": "consent:state:v1", "subject_key_id": ids["peer"],
               "stance": "granted", "asserted_at": "2026-01-01T00:00:00Z"}
    refusals = [
        ({"dimension": "capacity:reasoning"}, "scores", {}, "federation_dimension_rejected"),
        ({"kind": "scores"}, "scores", {}, "federation_dimension_rejected"),
        ({"dimension": "capacity:harmony:v1"}, "scores", {}, "federation_dimension_rejected"),
        ({"dimension": "system:health:v1"}, "scores", {}, "federation_reserved_prefix_emitter_mismatch"),
        ({"dimension": "roriri:halt:v1"}, "scores", {}, "federation_roriri_dimension_requires_roriri_holder"),
        (dict(consent, stance="expired"), "scores", {}, "federation_invalid_argument"),
        (consent, "delegates_to", {}, "federation_invalid_argument"),
        ({"dimension": "self:note:v1"}, "scores", {"cohort_scope": "global"}, "federation_cohort_scope_rejected"),
    ]
    for envelope, attestation_type, fields, token in refusals:
        with pytest.raises(ValueError) as err:
            put(envelope, attestation_type, **fields)
        assert err.value.args == (token,), (envelope, fields)
    assert json.loads(e.list_attestations_by(ids["agent"])) == []

    # Admitted: a versioned dimension, a consent record, a non-scores type without a dimension.
    put({"dimension": "self:note:v1"})
    put(consent)
    put({"dimension": "capacity:reasoning"}, "vouches_for")
    assert len(json.loads(e.list_attestations_by(ids["agent"]))) == 3

    # A withdrawal repeated by its producer against the same target is accepted and not stored
    # again; another composer type against the same target is a row of its own.
    [target] = [r["attestation_id"] for r in json.loads(e.list_attestations_by(ids["agent"]))
                if r["attestation_type"] == "vouches_for"]
    withdrawal = {"kind": "withdraws", "references_attestation_id": target,
                  "references_attestation_type": "vouches_for"}
    assert put(withdrawal, "withdraws") is None
    assert put(withdrawal, "withdraws") is None
    assert put(dict(withdrawal, kind="recants"), "recants") is None
    kinds = sorted(r["attestation_type"] for r in json.loads(e.list_attestations_by(ids["agent"])))
    assert kinds == ["recants", "scores", "scores", "vouches_for", "withdraws"]


def run_sql(dsn, statements):
    """Runs SQL with the database's own client: Python's sqlite3 on the file, psql on the server."""
    if dsn.startswith("sqlite://"):
        con = sqlite3.connect(dsn[len("sqlite://"):])
        with con:
            con.executescript(statements)
        con.close()
    else:
        subprocess.run(["psql", dsn, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c", statements], check=True)


def test_family_and_community_scopes_of_federation_attestations(dsn, seeds):
    """Attestations carry no cohort target, so the write-path check admits no "family" or
    "community" scope for them, whoever writes: the writer's rosters are read, and the row is
    refused all the same. The scopes that need no membership are admitted."""
    e = hybrid_engine(dsn, seeds)
    s = {"member": "a1" * 32, "stranger": "a2" * 32, "family": "a3" * 32}
    ids = {}
    for name in s:
        rec, _ = signed_key_record(name, "agent", s)
        e.register_federation_key(json.dumps(rec))
        ids[name] = rec["record"]["key_id"]
    roster = json.dumps([{"key_id": ids["member"], "joined_at": "2026-01-02T03:04:05Z"}])
    pg = not dsn.startswith("sqlite://")
    schema = "zuzadezuz." if pg else ""
    run_sql(dsn, (
        f"INSERT INTO {schema}federation_families (family_key_id, family_name, members, founded_at, "
        f"consensus_protocol, consensus_protocol_entrenched, persist_row_hash) VALUES ('{ids['family']}', 'f', "
        f"'{roster}', '2026-01-01T00:00:00+00:00', 'majority', {'FALSE' if pg else '0'}, 'h');"
        f"INSERT INTO {schema}federation_communities (community_key_id, community_name, members, founded_at, "
        f"consensus_protocol, policy_blob, persist_row_hash) VALUES ('q', 'q', '{roster}', "
        f"'2026-01-01T00:00:00+00:00', 'majority', NULL, 'h');"))

    def put(by, cohort_scope):
        text = signed_attestation(s, by, ids[by], "vouches_for", {"kind": "vouches_for", "n": cohort_scope})
        doc = json.loads(text)
        doc["attestation"]["cohort_scope"] = cohort_scope
        return e.put_attestation(json.dumps(doc))

    for by in ("member", "stranger"):
        for cohort_scope in ("family", "community"):
            with pytest.raises(ValueError) as err:
                put(by, cohort_scope)
            assert err.value.args == ("federation_write_scope_refused",), (by, cohort_scope)
        assert json.loads(e.list_attestations_by(ids[by])) == []

    for cohort_scope in ("self", "affiliations", "species", "biosphere", "federation"):
        assert put("member", cohort_scope) is None
    rows = json.loads(e.list_attestations_by(ids["member"]))
    assert sorted(r.get("cohort_scope", "federation") for r in rows) == [
        "affiliations", "biosphere", "federation", "self", "species"]


def test_local_tier_dimension_policy(dsn, seeds):
    """Local-tier writes judge a "scores" dimension by the default dimension policy, after the
    local-tier eligibility and cohort-scope checks; refused writes store nothing."""
    e = hybrid_engine(dsn, seeds)
    s = {"agent": "b1" * 32}
    rec, _ = signed_key_record("agent", "agent", s)
    e.register_federation_key(json.dumps(rec))
    agent = rec["record"]["key_id"]

    def local(attestation_type, dimension, **fields):
        doc = {"attesting_key_id": agent, "attestation_type": attestation_type,
               "attestation_envelope": {"dimension": dimension}}
        doc.update(fields)
        return e.attestation_insert_local(json.dumps(doc))

    refusals = [
        ("scores", "memory:note", {}, "federation_dimension_rejected"),
        ("scores", "memory:harmful:v1", {}, "federation_dimension_rejected"),
        ("scores", "system:health:v1", {}, "federation_reserved_prefix_emitter_mismatch"),
        ("scores", "roriri:halt:v1", {}, "federation_roriri_dimension_requires_roriri_holder"),
        ("scores", "capacity:reasoning:v1", {}, "federation_invalid_argument"),
        ("scores", "memory:note:v1", {"cohort_scope": "family"}, "federation_invalid_argument"),
        ("withdraws", "memory:note:v1", {"subject_key_ids": [agent]}, "federation_invalid_argument"),
    ]
    for attestation_type, dimension, fields, token in refusals:
        with pytest.raises(ValueError) as err:
            local(attestation_type, dimension, **fields)
        assert err.value.args == (token,), (attestation_type, dimension, fields)
    ids = [local("scores", "memory:note:v1"), local("memory", "memory:note")]
    assert len(set(ids)) == 2
    pg = not dsn.startswith("sqlite://")
    if pg:
        out = subprocess.run(["psql", dsn, "-At", "-c",
                              "SELECT count(*) FROM zuzadezuz.federation_attestations WHERE tier = 'local'"],
                             check=True, capture_output=True, text=True).stdout.strip()
    else:
        con = sqlite3.connect(dsn[len("sqlite://"):])
        out = str(con.execute("SELECT count(*) FROM federation_attestations WHERE tier = 'local'").fetchone()[0])
        con.close()
    assert out == "2"
