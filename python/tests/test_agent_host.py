"""An agent on the node's host, end to end: `agent_host.py` runs under the image's default python3
(pyca/cryptography with ML-DSA-65), makes its keys from seeds, registers its key record through
`Engine.register_federation_key` (or its bare Ed25519 key through `Engine.register_public_key`)
and sends a signed trace batch through `Engine.receive_and_persist`. The test then reads the
stored rows with the database's own client and replays the agent's files to see each refusal.
Runs on a SQLite file and, when DADUR_TEST_PG_URL is set, on a fresh PostgreSQL database."""
import copy
import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import uuid

import pytest

import dadur_persist
from dadur_persist import Engine

PG_URL = os.environ.get("DADUR_TEST_PG_URL")
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("DADUR_SOURCE_DIR", os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "testing", "python"))
import trace_payload  # noqa: E402

PYCA = shutil.which("python3", path=os.environ.get("PATH", "").replace("/usr/bin", "/nonexistent")) or "python3"


# `dsn` (the dialect fixture) comes from conftest.py.


def sql(dsn, sqlite_text, pg_text):
    """Runs a statement with the database's own client; returns the rows as lists of text."""
    if dsn.startswith("sqlite"):
        with sqlite3.connect(dsn[len("sqlite:///"):]) as conn:
            return [[None if v is None else str(v) for v in row] for row in conn.execute(sqlite_text).fetchall()]
    out = subprocess.run(["psql", dsn, "-qAt", "-F", "\t", "-c", pg_text], check=True, capture_output=True, text=True)
    return [line.split("\t") for line in out.stdout.splitlines() if line]


def run_agent(dsn, name, out_dir, traces=3, public_key_only=False):
    out_dir.mkdir()
    cmd = [PYCA, os.path.join(HERE, "agent_host.py"), dsn, name, str(out_dir), str(traces)]
    if public_key_only:
        cmd.append("public-key")
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    summary = json.loads(proc.stdout.strip().splitlines()[-1])
    files = {n: (out_dir / n).read_bytes() for n in ("record.json", "batch.json", "keys.json")}
    return summary, json.loads(files["record.json"]), files["batch.json"], json.loads(files["keys.json"])


def with_traces(batch, change):
    body = json.loads(batch)
    for event in body["events"]:
        change(event["trace"])
    return json.dumps(body).encode()


def test_agent_registers_and_sends_and_the_refusals(dsn, tmp_path):
    summary, record, batch, keys = run_agent(dsn, "agent-one", tmp_path / "one")
    assert summary["envelopes_processed"] == 3 and summary["signatures_verified"] == 3
    assert summary["trace_events_inserted"] == 6
    stored = sql(dsn, "SELECT verification_source, signature_verified, trace_id FROM trace_events ORDER BY trace_id",
                 "SELECT verification_source, signature_verified::int, trace_id FROM zuzadezuz.trace_events "
                 "ORDER BY trace_id")
    assert {(r[0], r[1]) for r in stored} == {("persist", "1")}
    assert sorted({r[2] for r in stored}) == ["trace-agent-one-0", "trace-agent-one-1", "trace-agent-one-2"]
    [[ed]] = sql(dsn, "SELECT pubkey_ed25519_base64 FROM federation_keys WHERE key_id = 'agent-one'",
                 "SELECT pubkey_ed25519_base64 FROM zuzadezuz.federation_keys WHERE key_id = 'agent-one'")
    assert ed == keys["ed25519"]

    e = Engine(dsn, "node")
    page = e.fetch_trace_events_page()
    assert len(page) == 6 and all(len(row) == 27 and row["ts"].endswith("+00:00") for row in page)

    # The agent's record, tampered with or with an empty envelope, is refused by the gate.
    # (The hash is recomputed so that the signature or the envelope's binding is what fails.)
    for change in (lambda r: r["registration_envelope"].update(identity_type="steward"),
                   lambda r: r.update(registration_envelope={})):
        forged = copy.deepcopy(record)
        forged["record"]["key_id"] = "agent-forged"
        forged["record"]["registration_envelope"]["key_id"] = "agent-forged"
        forged["record"]["scrub_key_id"] = "agent-forged"
        change(forged["record"])
        signed = trace_payload.jcs(forged["record"]["registration_envelope"]).encode()
        forged["record"]["original_content_hash"] = hashlib.sha256(signed).hexdigest()
        with pytest.raises(ValueError) as err:
            e.register_federation_key(json.dumps(forged))
        assert err.value.args[0] == "federation_signature_invalid"
    assert sql(dsn, "SELECT count(*) FROM federation_keys WHERE key_id = 'agent-forged'",
               "SELECT count(*) FROM zuzadezuz.federation_keys WHERE key_id = 'agent-forged'") == [["0"]]

    # A batch naming a key nobody registered.
    unknown = with_traces(batch, lambda t: t.update(signature_key_id="agent-nobody"))
    with pytest.raises(ValueError) as err:
        e.receive_and_persist(unknown)
    assert err.value.args[0] == "verify_unknown_key"

    # Vouched for by the host: stored without checks, rows read "edge".
    vouched = with_traces(batch, lambda t: t.update(trace_id=t["trace_id"] + "-vouched"))
    result = e.receive_and_persist(vouched, pre_verified=True)
    assert result["signatures_verified"] == 0 and result["trace_events_inserted"] == 6
    assert sql(dsn, "SELECT DISTINCT verification_source FROM trace_events WHERE trace_id LIKE '%-vouched'",
               "SELECT DISTINCT verification_source FROM zuzadezuz.trace_events WHERE trace_id LIKE '%-vouched'") == [
        ["edge"]]

    # A store failure is a RuntimeError carrying only its kind.
    sql(dsn, "CREATE TRIGGER refuse BEFORE INSERT ON trace_events BEGIN SELECT RAISE(ABORT, 'disk says no'); END",
        "CREATE FUNCTION zuzadezuz.refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
        "'disk says no'; END $$; CREATE TRIGGER refuse BEFORE INSERT ON zuzadezuz.trace_events FOR EACH ROW "
        "EXECUTE FUNCTION zuzadezuz.refuse()")
    fresh = with_traces(batch, lambda t: t.update(trace_id=t["trace_id"] + "-late"))
    with pytest.raises(RuntimeError) as err:
        e.receive_and_persist(fresh, pre_verified=True)
    assert len(err.value.args) == 1 and "disk says no" not in err.value.args[0]

    e.close()
    with pytest.raises(dadur_persist.EngineClosed):
        e.receive_and_persist(batch)


def test_agent_with_a_bare_public_key(dsn, tmp_path):
    summary, record, batch, _ = run_agent(dsn, "agent-two", tmp_path / "two", traces=2, public_key_only=True)
    assert summary["envelopes_processed"] == 2 and summary["signatures_verified"] == 2
    e = Engine(dsn, "node")
    # Once its key expires (or is revoked), the agent's batches name an unknown key.
    for column in ("expires_at", "revoked_at"):
        sql(dsn, f"UPDATE roriri_public_keys SET {column} = '2020-01-01T00:00:00Z' WHERE key_id = 'agent-two'",
            f"UPDATE zuzadezuz.roriri_public_keys SET {column} = '2020-01-01T00:00:00Z' WHERE key_id = 'agent-two'")
        with pytest.raises(ValueError) as err:
            e.receive_and_persist(batch)
        assert err.value.args[0] == "verify_unknown_key"
        sql(dsn, f"UPDATE roriri_public_keys SET {column} = NULL WHERE key_id = 'agent-two'",
            f"UPDATE zuzadezuz.roriri_public_keys SET {column} = NULL WHERE key_id = 'agent-two'")
    # Live again: the same batch verifies (its rows are stored already).
    again = e.receive_and_persist(batch)
    assert again["signatures_verified"] == 2 and again["trace_events_inserted"] == 0
    e.close()
