"""Rows seeded straight into an engine's database with sqlite3 or psql, for the trace-read and
erasure suites: trace events, model calls, federation keys and the directory records that decide
a caller's scope (identity occurrences and their revocations, families, communities and removals
from them)."""
import datetime
import json
import sqlite3
import subprocess

BASE = datetime.datetime(2026, 5, 1, tzinfo=datetime.timezone.utc)


def at(second):
    """The instant `second` seconds after the base, as the store writes it in SQLite."""
    return (BASE + datetime.timedelta(seconds=second)).isoformat()


def now_plus(seconds):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
    return t.isoformat(timespec="microseconds")


def q(text):
    return "NULL" if text is None else "'" + str(text).replace("'", "''") + "'"


class Db:
    """The engine's database seen from outside: sqlite3 on the file or psql on the database."""

    def __init__(self, dsn):
        self.dsn = dsn
        self.pg = not dsn.startswith("sqlite")

    def t(self, name):
        if not self.pg:
            return name.replace("zuzadezuz_derived.", "zuzadezuz_derived_").replace("zuzadezuz.", "")
        return name

    def bool(self, value):
        return ("TRUE" if value else "FALSE") if self.pg else ("1" if value else "0")

    def bytes(self, hex_text):
        return f"'\\x{hex_text}'::bytea" if self.pg else f"X'{hex_text}'"

    def json(self, value):
        text = q(json.dumps(value, separators=(",", ":")))
        return text + "::jsonb" if self.pg else text

    def exec(self, sql):
        if self.pg:
            subprocess.run(["psql", self.dsn, "-qX", "-v", "ON_ERROR_STOP=1", "-c", sql], check=True,
                           capture_output=True, text=True)
        else:
            with sqlite3.connect(self.dsn[len("sqlite:///"):]) as db:
                db.executescript(sql)

    def rows(self, sql):
        """Rows as tuples of text (None for NULL)."""
        if self.pg:
            out = subprocess.run(["psql", self.dsn, "-qAtX", "-F", "\t", "-P", "null=\\N", "-c", sql], check=True,
                                 capture_output=True, text=True).stdout
            return [tuple(None if v == "\\N" else v for v in line.split("\t")) for line in out.splitlines() if line]
        with sqlite3.connect(self.dsn[len("sqlite:///"):]) as db:
            return [tuple(None if v is None else str(v) for v in row) for row in db.execute(sql)]

    def count(self, name, where="TRUE"):
        where = where if self.pg else where.replace("TRUE", "1")
        return int(self.rows(f"SELECT COUNT(*) FROM {self.t(name)} WHERE {where}")[0][0])

    # ---- trace events and model calls ----

    def event(self, agent, trace, second, scope="federation", target=None, thought=None, event_type="THOUGHT_START",
              key=None, attempt=0, payload=None, features=None, classifications=None, task_id=None):
        payload = payload if payload is not None else {"n": second}
        cols = ("trace_id, thought_id, task_id, event_type, attempt_index, ts, agent_name, agent_id_hash, "
                "trace_level, payload, signature, signing_key_id, signature_verified, schema_version, pii_scrubbed, "
                "cohort_scope, cohort_target_id, extracted_features, classifications")
        values = ", ".join([
            q(trace), q(thought or "th-" + trace), q(task_id), q(event_type), str(attempt), q(at(second)),
            q("name-" + agent), q(agent), q("detailed"), self.json(payload), q("sig-" + agent),
            q(key or "sk-" + agent), self.bool(True), q("2.7.0"), self.bool(False), q(scope), q(target),
            "NULL" if features is None else (self.json(features) if self.pg else q(features)),
            "NULL" if classifications is None else (self.json(classifications) if self.pg else q(classifications)),
        ])
        self.exec(f"INSERT INTO {self.t('zuzadezuz.trace_events')} ({cols}) VALUES ({values})")

    def llm_call(self, trace, second, thought=None, model="m", parent_agent=None):
        """A model call of `trace`; with `parent_agent`, its parent is that agent's first event of
        the trace (a call is shown through its parent event's scope)."""
        parent = "NULL" if parent_agent is None else (
            f"(SELECT MIN(event_id) FROM {self.t('zuzadezuz.trace_events')} WHERE trace_id = {q(trace)} "
            f"AND agent_id_hash = {q(parent_agent)})")
        kind = "NULL" if parent_agent is None else q("THOUGHT_START")
        attempt = "NULL" if parent_agent is None else "0"
        cols = "trace_id, thought_id, parent_event_id, parent_event_type, parent_attempt_index, attempt_index, ts, " \
               "duration_ms, handler_name, service_name, model, status"
        values = ", ".join([q(trace), q(thought or "th-" + trace), parent, kind, attempt, "0", q(at(second)), "12.5",
                            q("h"), q("s"), q(model), q("ok")])
        self.exec(f"INSERT INTO {self.t('zuzadezuz.trace_llm_calls')} ({cols}) VALUES ({values})")

    # ---- the directory ----

    def key(self, key_id, identity_type="user", identity_ref=None):
        self.exec(
            f"INSERT INTO {self.t('zuzadezuz.federation_keys')} (key_id, pubkey_ed25519_base64, algorithm, "
            "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
            "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES "
            f"({q(key_id)}, 'AAAA', 'hybrid', {q(identity_type)}, {q(identity_ref or key_id)}, {q(at(0))}, "
            f"{self.json({})}, {self.bytes('00')}, 'sig', {q(key_id)}, {q(at(0))}, 'h')")

    def occurrence(self, identity, occurrence, valid_until=None):
        self.exec(
            f"INSERT INTO {self.t('zuzadezuz.federation_identity_occurrences')} (identity_key_id, occurrence_key_id, "
            f"device_class, asserted_at, valid_until, persist_row_hash) VALUES ({q(identity)}, {q(occurrence)}, "
            f"'laptop', {q(at(0))}, {q(valid_until)}, 'h')")

    def occurrence_revocation(self, identity, occurrence, effective_at):
        self.exec(
            f"INSERT INTO {self.t('zuzadezuz.federation_identity_occurrence_revocations')} (identity_key_id, "
            f"occurrence_key_id, revoked_at, effective_at, persist_row_hash) VALUES ({q(identity)}, {q(occurrence)}, "
            f"{q(at(0))}, {q(effective_at)}, 'h')")

    def group(self, kind, key_id, members):
        """A family or community (`kind`) whose roster holds `members`."""
        roster = [{"key_id": m, "joined_at": "2026-05-01T00:00:00Z"} for m in members]
        if kind == "family":
            self.exec(
                f"INSERT INTO {self.t('zuzadezuz.federation_families')} (family_key_id, family_name, members, "
                f"founded_at, consensus_protocol, consensus_protocol_entrenched, persist_row_hash) VALUES "
                f"({q(key_id)}, 'n', {self.json(roster)}, {q(at(0))}, 'unanimous', {self.bool(False)}, 'h')")
        else:
            self.exec(
                f"INSERT INTO {self.t('zuzadezuz.federation_communities')} (community_key_id, community_name, "
                f"members, founded_at, consensus_protocol, persist_row_hash) VALUES "
                f"({q(key_id)}, 'n', {self.json(roster)}, {q(at(0))}, 'unanimous', 'h')")

    def removal(self, kind, key_id, identity, effective_at):
        self.exec(
            f"INSERT INTO {self.t(f'zuzadezuz.federation_{kind}_membership_revocations')} ({kind}_key_id, "
            f"removed_identity_key_id, removed_at, effective_at, persist_row_hash) VALUES ({q(key_id)}, "
            f"{q(identity)}, {q(at(0))}, {q(effective_at)}, 'h')")

    def detection(self, detection_id, trace):
        """A detection event of `trace` (`detection_id`: a UUID text)."""
        if self.pg:
            blob = "decode(repeat('00', {}), 'hex')"
            cell, payload = "'{}'::jsonb", "'{}'::jsonb"
        else:
            blob = "zeroblob({})"
            cell, payload = "'{}'", "'{}'"
        self.exec(
            f"INSERT INTO {self.t('zuzadezuz_derived.detection_events')} (detection_id, trace_id, body_sha256, "
            "detector, severity, cohort_cell, conformity_variant, conformity_payload, duzi_core_version, "
            "ratchet_calibration_version, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts) VALUES "
            f"({q(detection_id)}, {q(trace)}, {blob.format(32)}, 'manifold', 'info', {cell}, 'numeric', {payload}, "
            f"'1', 1, {blob.format(8)}, {blob.format(64)}, {blob.format(3309)}, 'scorer', {q(at(0))})")
