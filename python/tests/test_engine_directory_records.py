"""The Engine's directory-record methods: admission of signed organisations, memberships and
partner records, the signed partner-record export, the key and cursor listings, operator-local
peer records and trust grants. Each scenario runs on a SQLite file and, when DADUR_TEST_PG_URL
is set, on a fresh PostgreSQL database.

Envelopes are signed by pyca/cryptography (Ed25519 + ML-DSA-65) over their RFC 8785 bytes;
JSON forms are checked with Python's own json, hashes with hashlib, instants with datetime."""
import datetime
import hashlib
import inspect
import json
import os
import subprocess
import threading
import time

import pytest

import dadur_persist
from dadur_persist import Engine
from test_engine_methods import jcs, pyca_keys, hybrid_engine, seeds, wait_complete  # noqa: F401  (a fixture)

PG_URL = os.environ.get("DADUR_TEST_PG_URL")

UTC = datetime.timezone.utc


def rfc(dt):
    return dt.astimezone(UTC).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def token_of(fn):
    with pytest.raises(Exception) as err:
        fn()
    return type(err.value).__name__, str(err.value)


# ---------------------------------------------------------------------------------------------
# Signing material, made once per run so that both dialects see the very same bytes.

SEEDS = {name: hashlib.sha256(name.encode()).hexdigest() for name in
         ("root", "admin1", "admin2", "stranger", "s1", "s2", "s3")}
_MATERIAL = {}


def keys():
    if "keys" not in _MATERIAL:
        _MATERIAL["keys"] = pyca_keys(SEEDS)
    return _MATERIAL["keys"]


def member(name, role=None, with_pq=True):
    k = keys()[name]
    m = {"member_id": name, "ed25519_public_key_base64": k["ed"]}
    if with_pq:
        m["mldsa65_public_key_base64"] = k["pq"]
    if role:
        m["role"] = role
    return m


def sign_all(items):
    """items: (signer, envelope) pairs; gives the {"ed","pq"} signatures in order."""
    out = pyca_keys(SEEDS, [{"by": by, "message": jcs(env)} for by, env in items])
    return out["_sigs"]


def organization(att, org, by, asserted="2026-01-01T00:00:00Z", **extra):
    env = {"attestation_id": att, "org_id": org, "name": "Org " + org, "org_type": "partner", "status": "active",
           "asserted_at": asserted, "attesting_key_id": by}
    env.update(extra)
    rec = {"attestation_id": att, "org_id": org, "name": "Org " + org, "org_type": "partner", "status": "active",
           "asserted_at": asserted, "attesting_key_id": by, "signed_envelope": env, "ed25519_signature_base64": "",
           "persist_row_hash": "anything"}
    return rec


def membership(att, org, user, by, role="org_admin", status="active", asserted="2026-01-01T00:00:01Z"):
    env = {"attestation_id": att, "user_id": user, "org_id": org, "role": role, "status": status,
           "asserted_at": asserted, "attesting_key_id": by}
    return {"attestation_id": att, "user_id": user, "org_id": org, "role": role, "status": status,
            "asserted_at": asserted, "attesting_key_id": by, "signed_envelope": env, "ed25519_signature_base64": "",
            "persist_row_hash": ""}


def partner(att, license_id, revision, asserted="2026-01-02T00:00:00Z", **env_extra):
    rec = {"attestation_id": att, "license_id": license_id, "partner_id": "p-1", "org_id": "org1",
           "license_type": "standard", "max_autonomy_tier": "A2", "requires_supervisor": True,
           "deployment_limit": 5, "offline_grace_hours": 24, "status": "active", "revision": revision,
           "issued_at": "2026-01-01T00:00:00Z", "expires_at": "2027-01-01T00:00:00Z", "asserted_at": asserted,
           "persist_row_hash": ""}
    # Envelope members written out of order on purpose: the store keeps them sorted.
    env = {"revision": revision, "license_id": license_id, "capabilities_granted": ["a", "b", "b"],
           "nested": {"z": 1, "a": {"y": True, "b": None}}}
    env.update(env_extra)
    rec["signed_envelope"] = env
    return rec


def attach(rec, sig, pq=True):
    rec = dict(rec, ed25519_signature_base64=sig["ed"])
    if pq:
        rec["mldsa65_signature_base64"] = sig["pq"]
    return rec


def signed_partner(rec, signers, threshold, pq=True):
    sigs = sign_all([(s, rec["signed_envelope"]) for s in signers])
    steward = []
    for s, sig in zip(signers, sigs):
        entry = {"member_id": s, "ed25519_signature_base64": sig["ed"]}
        if pq:
            entry["mldsa65_signature_base64"] = sig["pq"]
        steward.append(entry)
    return {"partner_record": rec, "steward_signatures": steward, "threshold": threshold}


def admitted_partners():
    """Two partner-record versions of one licence and one of another, signed once per run."""
    if "partners" not in _MATERIAL:
        _MATERIAL["partners"] = [
            signed_partner(partner("pr-1", "lic-1", 0), ["s1", "s2"], 2),
            signed_partner(partner("pr-2", "lic-1", 7, asserted="2026-01-03T00:00:00Z"), ["s2", "s3"], 2),
            signed_partner(partner("pr-3", "lic-2", 1, asserted="2026-01-03T00:00:00Z"), ["s3", "s1"], 2, pq=True),
        ]
    return _MATERIAL["partners"]


# Every roster entry counts towards the quorum, whatever its role.
ROSTER = None


def roster():
    return [member("s1", "founder"), member("s2", "member"), member("s3")]


def directory():
    return [member(n) for n in ("root", "admin1", "admin2", "stranger")]


# ---------------------------------------------------------------------------------------------
# Admission


def test_admission_end_to_end(dsn):
    e = Engine(dsn, "node")
    roots = json.dumps(["root"])
    kd = json.dumps(directory())
    base = [
        organization("o-1", "org1", "root"),
        membership("m-1", "org1", "admin1", "root"),
        organization("o-2", "org1", "admin1", asserted="2026-01-01T00:00:02Z"),
        membership("m-2", "org1", "admin2", "admin1", asserted="2026-01-01T00:00:03Z"),  # chain: root > admin1
        organization("o-3", "org1", "admin2", asserted="2026-01-01T00:00:04Z"),
        # A grant that is not active gives no authority (stranger's writes stay refused below).
        membership("m-3", "org1", "stranger", "root", status="suspended", asserted="2026-01-01T00:00:05Z"),
        membership("m-4", "org1", "stranger", "root", role="viewer", asserted="2026-01-01T00:00:06Z"),
    ]
    sigs = sign_all([(r["attesting_key_id"], r["signed_envelope"]) for r in base])
    for rec, sig in zip(base, sigs):
        rec = attach(rec, sig)
        if "user_id" in rec:
            e.put_org_membership(json.dumps({"org_membership": rec}), kd, roots)
        else:
            e.put_organization(json.dumps({"organization": rec}), kd, roots)
    orgs = json.loads(e.list_organizations_for("org1"))
    assert [o["attestation_id"] for o in orgs] == ["o-1", "o-2", "o-3"]
    # The supplied row hash is replaced by the recomputed one.
    assert all(len(o["persist_row_hash"]) == 64 and o["persist_row_hash"] != "anything" for o in orgs)
    assert [m["user_id"] for m in json.loads(e.list_org_memberships_for("org1"))] == [
        "admin1", "admin2", "stranger", "stranger"]

    # A repeated attestation_id with other content changes nothing.
    before = e.list_organizations_for("org1")
    again = organization("o-1", "org1", "root", name_extra="x")
    again["name"] = "Renamed"
    again["signed_envelope"]["name"] = "Renamed"
    [sig] = sign_all([("root", again["signed_envelope"])])
    e.put_organization(json.dumps({"organization": attach(again, sig)}), kd, roots)
    assert e.list_organizations_for("org1") == before

    # The refusals, by token.
    now = datetime.datetime.now(UTC)
    cases = []  # (label, method, record, signer, pq, roots, expected)

    def org_case(label, rec, signer=None, pq=True, root_list=("root",), expected=None):
        cases.append((label, "org", rec, signer or rec["attesting_key_id"], pq, list(root_list), expected))

    org_case("unanchored signer", organization("r-1", "org1", "stranger"), expected="federation_operational_authority")
    org_case("no root stewards", organization("r-2", "org2", "root"), root_list=(),
             expected="federation_operational_authority")
    org_case("billing id in a value", organization("r-3", "org1", "root", note="cus_1"),
             expected="federation_payment_processor_identifier")
    org_case("ordinary word with a prefix", organization("r-4", "org1", "root", note="in_progress"),
             expected="federation_payment_processor_identifier")
    org_case("billing prefix as a member name", organization("r-5", "org1", "root", price_list={"x": 1}),
             expected="federation_payment_processor_identifier")
    org_case("a prefix alone passes", organization("r-6", "org1", "root", note="cus_"), expected=None)
    org_case("Ed25519-only steward", organization("r-7", "org1", "root"), pq=False,
             expected="federation_signature_invalid")
    org_case("signed by another key", organization("r-8", "org1", "admin1"), signer="admin2",
             expected="federation_signature_invalid")
    cases.append(("membership by an unanchored signer", "mem", membership("r-9", "org3", "admin2", "stranger"),
                  "stranger", True, ["root"], "federation_operational_authority"))
    sigs = sign_all([(c[3], c[2]["signed_envelope"]) for c in cases])
    for (label, kind, rec, _, pq, root_list, expected), sig in zip(cases, sigs):
        rec = attach(rec, sig, pq)
        if kind == "org":
            call = lambda: e.put_organization(json.dumps({"organization": rec}), kd, json.dumps(root_list))  # noqa: E731
        else:
            call = lambda: e.put_org_membership(json.dumps({"org_membership": rec}), kd,  # noqa: E731
                                                json.dumps(root_list))
        if expected is None:
            call()
        else:
            assert token_of(call) == ("ValueError", expected), label

    # A projection that differs from its signed envelope.
    forged = organization("r-10", "org1", "root")
    [sig] = sign_all([("root", forged["signed_envelope"])])
    forged = attach(forged, sig)
    forged["status"] = "withdrawn"
    assert token_of(lambda: e.put_organization(json.dumps({"organization": forged}), kd, roots)) == (
        "ValueError", "federation_invalid_argument")

    # Clock skew: at most 300 s ahead passes, 301 s or more is refused. Signing takes a moment,
    # so the refused record is dated `slack` seconds further ahead and sent within that slack.
    slack = 20
    started = time.monotonic()
    ahead = [organization("k-300", "org1", "root", asserted=rfc(now_plus(300))),
             organization("k-301", "org1", "root", asserted=rfc(now_plus(301 + slack)))]
    sigs = sign_all([("root", r["signed_envelope"]) for r in ahead])
    assert time.monotonic() - started < slack
    e.put_organization(json.dumps({"organization": attach(ahead[0], sigs[0])}), kd, roots)
    assert token_of(lambda: e.put_organization(json.dumps({"organization": attach(ahead[1], sigs[1])}), kd, roots)) == (
        "ValueError", "federation_clock_skew_violation")
    ids = [o["attestation_id"] for o in json.loads(e.list_organizations_for("org1"))]
    assert "k-300" in ids and "k-301" not in ids and "r-6" in ids and "r-1" not in ids

    # Decoding: the first faulty input is the one reported; nothing reaches the store.
    assert token_of(lambda: e.put_organization("{}", "{}", "{")) [1].startswith("SignedOrganization JSON decode: ")
    good = json.dumps({"organization": attach(organization("d-1", "org1", "root"), sigs[0])})
    assert token_of(lambda: e.put_organization(good, "{}", "{"))[1].startswith("key_directory JSON decode: ")
    assert token_of(lambda: e.put_organization(good, "[]", "{"))[1].startswith("root_stewards JSON decode: ")
    assert token_of(lambda: e.put_org_membership("[]", "[]", "[]"))[1].startswith("SignedOrgMembership JSON decode: ")
    assert token_of(lambda: e.put_partner_record("{", "[]"))[1].startswith("SignedPartnerRecord JSON decode: ")
    with pytest.raises(TypeError):
        e.put_organization(good.encode(), kd, roots)
    with pytest.raises(TypeError):
        e.put_partner_record(good)


def now_plus(seconds):
    return datetime.datetime.now(UTC) + datetime.timedelta(seconds=seconds)


def test_partner_records_and_refusals(dsn):
    e = Engine(dsn, "node")
    rs = json.dumps(roster())
    for signed in admitted_partners():
        e.put_partner_record(json.dumps(signed), rs)
    assert [p["revision"] for p in json.loads(e.list_partner_records_for("lic-1"))] == [0, 7]

    cases = [
        ("revision equal to a stored one", signed_partner(partner("x-1", "lic-1", 7), ["s1", "s2"], 2),
         "federation_partner_record_rollback"),
        ("unsorted set", signed_partner(partner("x-2", "lic-3", 1, capabilities_denied=["b", "a"]), ["s1", "s2"], 2),
         "federation_set_semantics_unsorted"),
        ("quorum 0", signed_partner(partner("x-3", "lic-3", 1), ["s1", "s2"], 0), "federation_operational_authority"),
        ("quorum above the roster", signed_partner(partner("x-4", "lic-3", 1), ["s1", "s2", "s3"], 4),
         "federation_operational_authority"),
        ("Ed25519-only stewards", signed_partner(partner("x-5", "lic-3", 1), ["s1", "s2"], 2, pq=False),
         "federation_operational_authority"),
        ("billing prefix", signed_partner(partner("x-6", "lic-3", 1, ref="sub_9"), ["s1", "s2"], 2),
         "federation_payment_processor_identifier"),
    ]
    for label, signed, expected in cases:
        assert token_of(lambda: e.put_partner_record(json.dumps(signed), rs)) == ("ValueError", expected), label
    # A non-string element exempts the array from the order rule; one quorum member is enough at 1.
    ok = signed_partner(partner("x-7", "lic-3", 1, geographic_restrictions=["b", 1, "a"]), ["s3"], 1)
    e.put_partner_record(json.dumps(ok), rs)
    assert [p["attestation_id"] for p in json.loads(e.list_partner_records_for("lic-3"))] == ["x-7"]


_EXPORTS = {}


def test_signed_partner_export_is_byte_stable(dsn):
    e = Engine(dsn, "node")
    rs = json.dumps(roster())
    for signed in admitted_partners():
        e.put_partner_record(json.dumps(signed), rs)
    first = e.list_signed_partner_records_since(None, 100)
    assert first == e.list_signed_partner_records_since("", 100) == e.list_signed_partner_records_since(None, 100)
    elements = json.loads(first)
    # Compact, unescaped, members in declaration order: re-serialising in read order is identical.
    assert "[" + ",".join(compact(x) for x in elements) + "]" == first
    assert [list(x) for x in elements] == [["partner_record", "steward_signatures", "threshold"]] * 3
    assert list(elements[0]["partner_record"]) == [
        "attestation_id", "license_id", "partner_id", "org_id", "license_type", "max_autonomy_tier",
        "requires_supervisor", "deployment_limit", "offline_grace_hours", "status", "revision", "issued_at",
        "expires_at", "asserted_at", "signed_envelope", "persist_row_hash"]
    assert list(elements[0]["steward_signatures"][0]) == [
        "member_id", "ed25519_signature_base64", "mldsa65_signature_base64"]
    for x in elements:
        env = x["partner_record"]["signed_envelope"]
        assert compact(env) == json.dumps(env, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    # Ordered by asserted_at, then attestation_id.
    assert [x["partner_record"]["attestation_id"] for x in elements] == ["pr-1", "pr-2", "pr-3"]
    # The cursor: strictly after; an offset names the same instant.
    after = json.loads(e.list_signed_partner_records_since("2026-01-02T02:00:00+02:00", 10))
    assert [x["partner_record"]["attestation_id"] for x in after] == ["pr-2", "pr-3"]
    assert e.list_signed_partner_records_since(None, 0) == "[]"
    assert e.list_signed_partner_records_since("2030-01-01T00:00:00Z", 5) == "[]"
    hashes = [hashlib.sha256(compact(x).encode()).hexdigest() for x in elements]
    assert hashes == [hashlib.sha256(compact(x).encode()).hexdigest()
                      for x in json.loads(e.list_signed_partner_records_since(None, 100))]
    # The same rows give the same text in both dialects.
    _EXPORTS.setdefault("text", first)
    assert _EXPORTS["text"] == first
    with pytest.raises(ValueError, match="^since_rfc3339 parse: premature end of input$"):
        e.list_signed_partner_records_since("2026", 1)


# ---------------------------------------------------------------------------------------------
# Listings


def seeded_orgs(e):
    """Three organisations at one instant, two later ones; all signed by the root steward."""
    if "orgs" not in _MATERIAL:
        recs = [organization("c", "org9", "root", asserted="2024-06-01T10:00:00Z"),
                organization("a", "org9", "root", asserted="2024-06-01T10:00:00Z"),
                organization("b", "org9", "root", asserted="2024-06-01T10:00:00Z"),
                organization("d", "org9", "root", asserted="2024-06-01T10:00:00.000001Z"),
                organization("e", "org9", "root", asserted="2024-06-02T00:00:00Z", withdrawn_at=None)]
        recs[4]["withdrawn_at"] = "2024-07-01T00:00:00Z"
        recs[4]["signed_envelope"]["withdrawn_at"] = "2024-07-01T00:00:00Z"
        sigs = sign_all([("root", r["signed_envelope"]) for r in recs])
        _MATERIAL["orgs"] = [attach(r, s) for r, s in zip(recs, sigs)]
    for rec in _MATERIAL["orgs"]:
        e.put_organization(json.dumps({"organization": rec}), json.dumps([member("root")]), json.dumps(["root"]))


def test_cursor_listings(dsn):
    e = Engine(dsn, "node")
    seeded_orgs(e)
    ids = lambda text: [o["attestation_id"] for o in json.loads(text)]  # noqa: E731
    assert ids(e.list_organizations_for("org9")) == ["a", "b", "c", "d", "e"]
    assert e.list_organizations_for("") == e.list_organizations_for("nobody") == "[]"
    assert e.list_org_memberships_for("org9") == e.list_partner_records_for("org9") == "[]"
    # A page never splits one instant: limit 2 over three rows at one instant gives all three.
    first = json.loads(e.list_organizations_since(None, 2))
    assert [o["attestation_id"] for o in first] == ["a", "b", "c"]
    # The cursor walk: every row once.
    seen, cursor = [], None
    for _ in range(10):
        page = json.loads(e.list_organizations_since(cursor, 2))
        if not page:
            break
        seen += [o["attestation_id"] for o in page]
        cursor = page[-1]["asserted_at"]
    assert seen == ["a", "b", "c", "d", "e"]
    # The withdrawn row is listed with withdrawn_at; absent optionals are left out.
    last = json.loads(e.list_organizations_since("2024-06-01T10:00:00.000001Z", 5))
    assert [o["attestation_id"] for o in last] == ["e"] and last[0]["withdrawn_at"] == "2024-07-01T00:00:00Z"
    assert "parent_org_id" not in last[0] and "valid_until" not in last[0]
    # The same instant in several spellings selects the same rows; datetime agrees on the instant.
    forms = ["2024-06-01T12:00:00+02:00", "2024-06-01T10:00:00Z", "2024-06-01t10:00:00z", "2024-06-01 10:00:00Z",
             "2024-06-01T05:30:00-04:30"]
    instants = {datetime.datetime.fromisoformat(f.replace("t", "T").replace("z", "Z")) for f in forms}
    assert len(instants) == 1
    results = {e.list_organizations_since(f, 10) for f in forms}
    assert len(results) == 1 and ids(results.pop()) == ["d", "e"]
    assert e.list_organizations_since(None, 0) == "[]"
    assert e.list_organizations_since("", 4294967295) == e.list_organizations_since(None, 100)
    for bad, reason in [("yesterday", "premature end of input"), ("2024-06-01T12:00:00", "premature end of input"),
                        ("x024-06-01T12:00:00Z", "input contains invalid characters"),
                        ("2024-06-01T12:00:00Z ", "trailing input"),
                        ("2024-13-01T12:00:00Z", "input is out of range"),
                        ("2024-02-30T12:00:00Z", "input is out of range")]:
        for method in (e.list_organizations_since, e.list_org_memberships_since, e.list_partner_records_since):
            with pytest.raises(ValueError) as err:
                method(bad, 1)
            assert str(err.value) == "since_rfc3339 parse: " + reason
    for bad, error in ((-1, OverflowError), (2 ** 32, OverflowError), ("1", TypeError), (1.0, TypeError)):
        for method in (e.list_organizations_since, e.list_signed_partner_records_since):
            with pytest.raises(error, match="'limit'"):
                method(None, bad)
    # since_rfc3339 is converted before limit.
    with pytest.raises(TypeError, match="'since_rfc3339'"):
        e.list_organizations_since(b"2024-06-01T10:00:00Z", -1)
    with pytest.raises(TypeError):
        e.list_organizations_for(5)


# ---------------------------------------------------------------------------------------------
# Peer records


def row_hash(record):
    body = {k: v for k, v in record.items() if k != "persist_row_hash"}
    return hashlib.sha256(json.dumps(body, sort_keys=True, separators=(",", ":")).encode()).hexdigest()


def peer(e, key="peer-1", transport=None, pub="cHVi", identity_type="agent"):
    payload = {"key_id": key, "pubkey_ed25519_base64": pub, "identity_type": identity_type}
    if transport is not None:
        payload["transport_identity"] = transport
    e.add_peer_record_json(json.dumps(payload))


def meta(e, key="peer-1"):
    text = e.peer_metadata_for_json(key)
    return None if text is None else json.loads(text)


def test_peer_records_state_table(dsn):
    e = Engine(dsn, "node")
    peer(e)
    row = meta(e)
    assert list(row) == ["key_id", "trust", "inserted_at", "updated_at", "persist_row_hash"]
    assert row["trust"] == "untrusted" and row["persist_row_hash"] == row_hash(row)
    assert row["inserted_at"] == row["updated_at"]
    peer(e)  # the same payload again changes nothing
    assert meta(e) == row
    assert token_of(lambda: peer(e, transport="")) == ("ValueError", "federation_conflict")
    assert token_of(lambda: peer(e, pub="b3RoZXI=")) == ("ValueError", "federation_conflict")
    assert meta(e) == row

    updates = [
        (lambda: e.update_peer_alias("peer-1", json.dumps("Ålice")), {"alias": "Ålice"}),
        (lambda: e.update_peer_alias("peer-1", '""'), {"alias": ""}),
        (lambda: e.update_peer_trust("peer-1", "blocked"), {"trust": "blocked"}),
        (lambda: e.update_peer_notes("peer-1", json.dumps("n\u00e9")), {"notes": "n\u00e9"}),
        (lambda: e.update_peer_policy("peer-1", '{"z":1,"cohort_scope":"fam","a":[2,1]}'),
         {"policy_blob": {"a": [2, 1], "cohort_scope": "fam", "z": 1}}),
        (lambda: e.update_peer_policy("peer-1", "null"), {"policy_blob": None}),
        (lambda: e.update_peer_alias("peer-1", "null"), {"alias": None}),
        (lambda: e.update_peer_notes("peer-1", "null"), {"notes": None}),
    ]
    prev = row
    for call, change in updates:
        time.sleep(0.002)
        call()
        now = meta(e)
        for k, v in change.items():
            if v is None and k != "policy_blob":
                assert k not in now
            else:
                assert now[k] == v
        assert now["persist_row_hash"] == row_hash(now) != prev["persist_row_hash"]
        assert now["updated_at"] != prev["updated_at"] and now["inserted_at"] == row["inserted_at"]
        prev = now
    text = e.peer_metadata_for_json("peer-1")
    assert '"policy_blob":null' in text and "Ålice" not in text
    assert list(json.loads(text)) == ["key_id", "trust", "policy_blob", "inserted_at", "updated_at",
                                      "persist_row_hash"]

    # Decode refusals: nothing reaches the store.
    for call, prefix in [(lambda: e.update_peer_alias("peer-1", "5"), "alias_json decode: "),
                         (lambda: e.update_peer_alias("peer-1", "bob"), "alias_json decode: "),
                         (lambda: e.update_peer_notes("peer-1", "{}"), "notes_json decode: "),
                         (lambda: e.update_peer_policy("peer-1", "{"), "policy_json decode: "),
                         (lambda: e.update_peer_policy("peer-1", "1 2"), "policy_json decode: "),
                         (lambda: e.add_peer_record_json('{"key_id":"x"}'), "add_peer_record_json decode: "),
                         (lambda: e.add_peer_record_json('{"key_id":"x","key_id":"y"}'), "add_peer_record_json decode: ")]:
        kind, message = token_of(call)
        assert kind == "ValueError" and message.startswith(prefix), message
    for wire in ("Trusted", " trusted", "trusted ", "x\"y"):
        kind, message = token_of(lambda: e.update_peer_trust("peer-1", wire))
        assert message == ("trust_wire must be one of 'untrusted' | 'trusted' | 'restricted' | 'blocked' (got "
                           + json.dumps(wire) + ")")
    assert meta(e) == prev
    with pytest.raises(TypeError):
        e.remove_peer_record("peer-1", 1)
    with pytest.raises(TypeError):
        e.update_peer_alias(b"peer-1", "null")

    # Soft removal, then every key-taking call but a re-add is refused.
    e.remove_peer_record("peer-1", False)
    assert e.peer_metadata_for_json("peer-1") is None
    for call in (lambda: e.remove_peer_record("peer-1", False), lambda: e.remove_peer_record("peer-1", True),
                 lambda: e.update_peer_trust("peer-1", "trusted"), lambda: e.update_peer_alias("nobody", "null")):
        assert token_of(call) == ("ValueError", "federation_peer_not_found")
    peer(e, transport="dz:1")
    back = meta(e)
    assert back["trust"] == "untrusted" and back["transport_identity"] == "dz:1"
    assert not {"alias", "notes", "policy_blob"} & set(back)
    # Hard removal of a key nothing else names: the key is gone from the directory.
    e.remove_peer_record("peer-1", True)
    assert e.peer_metadata_for_json("peer-1") is None and e.lookup_public_key("peer-1") is None
    assert token_of(lambda: e.add_peer_record_json('{"key_id":"","pubkey_ed25519_base64":"a","identity_type":"b"}')) == (
        "ValueError", "federation_invalid_argument")
    # The array form of the payload; the stored identity type is kept on a re-add.
    e.add_peer_record_json('["peer-2","cHVi","agent"]')
    e.add_peer_record_json('["peer-3","cHVi","agent",null]')
    assert meta(e, "peer-2")["key_id"] == "peer-2" and "transport_identity" not in meta(e, "peer-3")


def test_hard_remove_refused_while_attestations_exist(dsn, seeds):
    e = hybrid_engine(dsn, seeds)
    key_id = e.register_self_federation_key("steward", "node-1")
    pub = wait_complete(e, key_id)["pubkey_ed25519_base64"]
    e.emit_attestation(json.dumps({"attestation_type": "scores",
                                   "attestation_envelope": {"dimension": "self:note:v1", "score": 1}}))
    e.add_peer_record_json(json.dumps({"key_id": key_id, "pubkey_ed25519_base64": pub, "identity_type": "other"}))
    assert json.loads(e.lookup_public_key(key_id))["identity_type"] == "steward"
    assert token_of(lambda: e.remove_peer_record(key_id, True)) == (
        "ValueError", "federation_hard_remove_with_active_attestations")
    assert meta(e, key_id)["key_id"] == key_id


# ---------------------------------------------------------------------------------------------
# Trust grants


def grant(key, by="peer-b", trust_type="partnered", rel="direct", domains=..., expires=...):
    g = {"key": key, "trust_type": trust_type, "trust_relationship": rel, "trusted_by": by}
    if domains is not ...:
        g["trust_domains"] = domains
    if expires is not ...:
        g["expires_at"] = expires
    return json.dumps(g)


def test_trust_grant_rules(dsn):
    e = Engine(dsn, "node")
    for k in ("peer-a", "peer-b", "peer-c"):
        peer(e, key=k)
    refused = [
        ("self-trust", grant("peer-a", by="peer-a")),
        ("empty grantor", grant("peer-a", by="")),
        ("registry without domains", grant("peer-a", rel="registry")),
        ("registry with null domains", grant("peer-a", rel="registry", domains=None)),
        ("registry with no domains", grant("peer-a", rel="registry", domains=[])),
        ("direct with a domain list", grant("peer-a", domains=[])),
        ("unregistered key", grant("nobody")),
    ]
    for label, text in refused:
        assert token_of(lambda: e.federation_grant_trust(text)) == ("ValueError", "federation_invalid_argument"), label
    assert e.federation_lookup_trust("peer-a") is None
    for text in (grant("peer-a", trust_type="Temporary"), grant("peer-a", rel="REGISTRY"), "{",
                 grant("peer-a", expires="2026-01-01T00:00:00"), grant("peer-a") + "x"):
        kind, message = token_of(lambda: e.federation_grant_trust(text))
        assert kind == "ValueError" and message.startswith("TrustGrant JSON decode: "), message

    e.federation_grant_trust(grant("peer-a", domains=None))
    row = json.loads(e.federation_lookup_trust("peer-a"))
    assert list(row) == ["key", "trust_type", "trust_relationship", "trusted_by", "trusted_at"]
    e.federation_grant_trust(grant("peer-b", by="peer-c", rel="registry", domains=["x", "Dom"],
                                   expires="2099-01-01T02:00:00+02:00"))
    row_b = json.loads(e.federation_lookup_trust("peer-b"))
    assert row_b["trust_domains"] == ["x", "Dom"] and row_b["expires_at"] == "2099-01-01T00:00:00Z"
    past = "2020-01-01T00:00:00Z"
    e.federation_grant_trust(grant("peer-c", trust_type="temporary", expires=past))
    assert json.loads(e.federation_lookup_trust("peer-c"))["expires_at"] == past

    keys_of = lambda f: [r["key"] for r in json.loads(e.federation_list_trusted_keys(json.dumps(f)))]  # noqa: E731
    assert set(keys_of({})) == {"peer-a", "peer-b"}
    assert set(keys_of({"include_expired": True})) == {"peer-a", "peer-b", "peer-c"}
    assert keys_of({"domain": "Dom"}) == ["peer-b"] and keys_of({"domain": "dom"}) == []
    assert keys_of({"trust_relationship": "direct"}) == ["peer-a"]
    assert keys_of({"trust_type": "anonymous"}) == [] and e.federation_list_trusted_keys('{"x":1}') != "[]"
    for f, message in [({"trust_relationship": "Registry"}, "unknown trust_relationship: Registry"),
                       ({"trust_type": "x", "trust_relationship": "y"}, "unknown trust_type: x")]:
        assert token_of(lambda: e.federation_list_trusted_keys(json.dumps(f))) == ("ValueError", message)
    kind, message = token_of(lambda: e.federation_list_trusted_keys('{"include_expired":null}'))
    assert message.startswith("TrustFilter JSON decode: ")
    rows = json.loads(e.federation_list_trusted_keys("{}"))
    order = sorted(rows, key=lambda r: (r["trusted_at"], r["key"]), reverse=True)
    assert [r["key"] for r in rows] == [r["key"] for r in order]

    # Revocation: soft, idempotent, lifted by a new grant.
    e.federation_revoke_trust("peer-a", "peer-b")
    revoked = json.loads(e.federation_lookup_trust("peer-a"))
    assert "expires_at" in revoked
    e.federation_revoke_trust("peer-a", "peer-b")
    assert json.loads(e.federation_lookup_trust("peer-a")) == revoked
    e.federation_revoke_trust("peer-c", "peer-b")  # already expired: unchanged
    assert json.loads(e.federation_lookup_trust("peer-c"))["expires_at"] == past
    e.federation_revoke_trust("nobody", "peer-b")
    assert token_of(lambda: e.federation_revoke_trust("peer-a", "")) == ("ValueError", "federation_invalid_argument")
    time.sleep(0.01)
    e.federation_grant_trust(grant("peer-a"))
    renewed = json.loads(e.federation_lookup_trust("peer-a"))
    assert "expires_at" not in renewed and renewed["trusted_at"] >= revoked["trusted_at"]
    assert e.federation_lookup_trust("") is None and e.federation_lookup_trust("nobody") is None
    assert e.federation_list_trusted_keys('{"domain":"none"}') == "[]"
    with pytest.raises(TypeError):
        e.federation_revoke_trust("peer-a", None)


def test_help_texts_and_signatures():
    assert Engine.federation_revoke_trust.__text_signature__ == "($self, key, revoked_by)"
    assert list(inspect.signature(Engine.federation_revoke_trust).parameters) == ["key", "revoked_by"]
    doc = Engine.federation_grant_trust.__doc__
    assert doc.startswith("Federation directory: grant trust to a key.\n\n`trust_grant_json` is a JSON string of "
                          "`TrustGrant`:\n")
    assert doc.endswith("Raises `ValueError` on self-trust (trusted_by == key),\nmissing-domains-on-Registry, or "
                        "unknown key_id.")
    assert Engine.federation_revoke_trust.__doc__ == (
        "Federation directory: revoke trust for a key. Idempotent —\nrevoking an already-expired key is a no-op.")
    assert Engine.federation_lookup_trust.__doc__ == (
        "Federation directory: look up the trust row for a key.\nReturns a JSON-encoded `TrustRow` string, or "
        "`None` if no\ntrust grant exists.")
    doc = Engine.federation_list_trusted_keys.__doc__
    assert doc.startswith("Federation directory: list trusted keys matching a filter.\nReturns a JSON-array string "
                          "of `TrustRow` objects.\n\n`trust_filter_json` shape:\n")
    assert doc.endswith("\nAll fields optional; `include_expired` defaults to false.")
    for name, params in [("put_organization", "(self, signed_json, key_directory_json, root_stewards_json)"),
                         ("put_partner_record", "(self, signed_json, steward_roster_json)"),
                         ("list_signed_partner_records_since", "(self, since_rfc3339, limit)"),
                         ("list_partner_records_for", "(self, license_id)"),
                         ("list_org_memberships_since", "(self, since_rfc3339, limit)"),
                         ("remove_peer_record", "(self, key_id, hard)"),
                         ("update_peer_policy", "(self, key_id, policy_json)"),
                         ("peer_metadata_for_json", "(self, key_id)")]:
        assert Engine.__dict__[name].__text_signature__ == params.replace("(self", "($self"), name
    assert "more than `limit` rows only when a single instant does" in Engine.list_organizations_since.__doc__


# ---------------------------------------------------------------------------------------------
# Guards


def test_closed_engine_reports_before_decoding(dsn):
    e = Engine(dsn, "node")
    e.close()
    calls = [lambda: e.put_organization("{", "{", "{"), lambda: e.put_partner_record("{", "{"),
             lambda: e.list_signed_partner_records_since("bad", 1), lambda: e.list_organizations_since("bad", 1),
             lambda: e.list_org_memberships_for("x"), lambda: e.add_peer_record_json("{"),
             lambda: e.update_peer_trust("k", "nope"), lambda: e.update_peer_policy("k", "{"),
             lambda: e.remove_peer_record("k", True), lambda: e.peer_metadata_for_json("k"),
             lambda: e.federation_grant_trust("{"), lambda: e.federation_list_trusted_keys("{"),
             lambda: e.federation_revoke_trust("k", "b"), lambda: e.federation_lookup_trust("k")]
    for call in calls:
        with pytest.raises(dadur_persist.EngineClosed):
            call()


def outcomes_after_fork(calls):
    """Runs each call in a forked child: "refused" for EngineUsedAcrossFork, else the class name
    of what it raised (or returned nothing)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(r)
            names = []
            for call in calls:
                try:
                    call()
                    names.append("returned")
                except dadur_persist.EngineUsedAcrossFork:
                    names.append("refused")
                except BaseException as err:  # noqa: BLE001
                    names.append(type(err).__name__)
            os.write(w, json.dumps(names).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    out = os.read(r, 4096)
    os.waitpid(pid, 0)
    return json.loads(out)


def test_used_across_fork(tmp_path, monkeypatch):
    monkeypatch.setenv("DADUR_DATA_DIR", str(tmp_path))
    dadur_persist.reset_engine()
    e = Engine("sqlite:///" + str(tmp_path / "f.db"), "node")
    assert outcomes_after_fork([lambda: e.list_organizations_for("x"), lambda: e.federation_lookup_trust("k"),
                                lambda: e.update_peer_alias("k", "{")]) == ["refused"] * 3
    assert e.list_organizations_for("x") == "[]"
    e.close()
    dadur_persist.reset_engine()


@pytest.mark.skipif(not PG_URL, reason="needs PostgreSQL")
def test_other_threads_run_while_a_call_waits_on_a_row_lock(tmp_path, monkeypatch):
    monkeypatch.setenv("DADUR_DATA_DIR", str(tmp_path))
    dadur_persist.reset_engine()
    name = "t_lock_" + hashlib.sha256(str(time.time()).encode()).hexdigest()[:10]
    subprocess.run(["psql", PG_URL, "-q", "-c", f"CREATE DATABASE {name}"], check=True)
    base, _, _ = PG_URL.rpartition("/")
    url = f"{base}/{name}"
    try:
        e = Engine(url, "node")
        peer(e, key="locked")
        holder = subprocess.Popen(
            ["psql", url, "-q", "-c",
             "BEGIN; UPDATE zuzadezuz.federation_peer_metadata SET notes = notes WHERE key_id = 'locked'; "
             "SELECT pg_sleep(2); COMMIT;"], stdout=subprocess.DEVNULL)
        time.sleep(0.7)
        done = threading.Event()
        ticks = []

        def worker():
            e.update_peer_notes("locked", '"after the lock"')
            done.set()

        t = threading.Thread(target=worker)
        start = time.monotonic()
        t.start()
        while not done.is_set() and time.monotonic() - start < 10:
            ticks.append(time.monotonic())
            time.sleep(0.01)
        t.join()
        holder.wait()
        assert time.monotonic() - start > 0.8  # the call really waited on the lock
        assert len(ticks) > 20  # and this thread kept running meanwhile
        assert meta(e, "locked")["notes"] == "after the lock"
        e.close()
    finally:
        dadur_persist.reset_engine()
        subprocess.run(["psql", PG_URL, "-q", "-c", f"DROP DATABASE IF EXISTS {name} WITH (FORCE)"], check=False)


def test_hard_remove_refused_by_a_referencing_row(dsn):
    e = Engine(dsn, "node")
    peer(e, key="p-x")
    peer(e, key="p-y")
    # An occurrence revocation names p-x; the store's foreign key keeps the key row.
    values = "('p-x', 'p-y', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'h')"
    if dsn.startswith("sqlite"):
        import sqlite3

        db = sqlite3.connect(dsn[len("sqlite:///"):])
        db.execute("INSERT INTO federation_identity_occurrence_revocations (identity_key_id, occurrence_key_id, "
                   "revoked_at, effective_at, persist_row_hash) VALUES " + values)
        db.commit()
        db.close()
    else:
        subprocess.run(["psql", dsn, "-q", "-c", "INSERT INTO zuzadezuz.federation_identity_occurrence_revocations "
                        "(identity_key_id, occurrence_key_id, revoked_at, effective_at, persist_row_hash) VALUES "
                        + values], check=True)
    assert token_of(lambda: e.remove_peer_record("p-x", True)) == ("RuntimeError", "federation_backend")
    assert meta(e, "p-x")["key_id"] == "p-x" and e.lookup_public_key("p-x") is not None
    # A soft removal is no deletion and succeeds.
    e.remove_peer_record("p-x", False)
    assert e.peer_metadata_for_json("p-x") is None and e.lookup_public_key("p-x") is not None


def test_concurrent_updates_of_one_peer_keep_its_row_hash(dsn):
    e = Engine(dsn, "node")
    peer(e, key="busy")
    updates = (lambda i: e.update_peer_alias("busy", json.dumps("a%d" % i)),
               lambda i: e.update_peer_notes("busy", json.dumps("n%d" % i)),
               lambda i: e.update_peer_trust("busy", ("trusted", "blocked")[i % 2]))
    errors = []

    def run(update):
        try:
            for i in range(40):
                update(i)
        except Exception as err:  # noqa: BLE001
            errors.append(err)

    threads = [threading.Thread(target=run, args=(u,)) for u in updates]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    row = meta(e, "busy")
    assert (row["alias"], row["notes"], row["trust"]) == ("a39", "n39", "blocked")
    assert row["persist_row_hash"] == row_hash(row)
