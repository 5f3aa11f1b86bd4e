"""The checks put_attestation runs before the admission rules: the dimension policy of "scores",
consent records, the closed set of cohort scopes and repeated structural composers. Called as a
user calls them, on a SQLite file and, with DADUR_TEST_PG_URL, a fresh PostgreSQL database;
attestations are signed by pyca/cryptography."""
import json

import pytest

from test_engine_methods import (  # noqa: F401  (fixtures)
    dsn, hybrid_engine, seeds, signed_attestation, signed_key_record, wait_complete)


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
