"""The Engine's auxiliary stores: user certificates, service-token revocations, retention
policies with the retention pass, and the maintenance runs. Each scenario runs on a SQLite file
and, when DADUR_TEST_PG_URL is set, on a fresh PostgreSQL database; rows are seeded and checked
with the databases' own clients (sqlite3, psql), records against Python's json and datetime."""
import datetime as dt
import inspect
import json
import os
import sqlite3
import subprocess
import uuid

import pytest

import dadur_persist
from dadur_persist import Engine

PG_URL = os.environ.get("DADUR_TEST_PG_URL")
UTC = dt.timezone.utc


# `dsn` (the dialect fixture) comes from conftest.py.


def drop_database(name):
    subprocess.run(["psql", PG_URL, "-q", "-c", f"DROP DATABASE IF EXISTS {name} WITH (FORCE)"], check=False)


@pytest.fixture
def engine(dsn):
    return Engine(dsn, "node")


def is_sqlite(dsn):
    return dsn.startswith("sqlite")


def sql(dsn, sqlite_text, pg_text=None):
    """Runs statements with the database's own client; returns the rows as lists of text."""
    if is_sqlite(dsn):
        out = subprocess.run(["sqlite3", "-cmd", ".timeout 10000", "-separator", "\t", dsn[len("sqlite:///"):],
                              sqlite_text], check=True, capture_output=True, text=True)
    else:
        out = subprocess.run(["psql", dsn, "-qAt", "-v", "ON_ERROR_STOP=1", "-F", "\t", "-c", pg_text or sqlite_text],
                             check=True, capture_output=True, text=True)
    return [line.split("\t") for line in out.stdout.splitlines() if line]


# ---- Python's reading of the record forms ----

def utc_text(moment):
    """RFC 3339 in UTC with "Z" and a fraction of 3, 6 or 9 digits only when not zero."""
    moment = moment.astimezone(UTC)
    base = moment.strftime("%Y-%m-%dT%H:%M:%S")
    micros = moment.microsecond
    if micros == 0:
        return base + "Z"
    if micros % 1000 == 0:
        return f"{base}.{micros // 1000:03d}Z"
    return f"{base}.{micros:06d}Z"


def py_time(text):
    """Python's reading of a relaxed RFC 3339 text ("t" or a blank as separator, "UTC" as zone)."""
    text = text.strip()
    if text.upper().endswith("UTC"):
        text = text[:-3].rstrip() + "+00:00"
    if len(text) > 10 and text[10] in "t ":
        text = text[:10] + "T" + text[11:]
    return dt.datetime.fromisoformat(text.replace("Z", "+00:00").replace("z", "+00:00"))


CERT_FIELDS = ["wa_id", "name", "role", "pubkey", "jwt_kid", "password_hash", "api_key_hash", "oauth_provider",
               "oauth_external_id", "oauth_links", "overlay_id", "auto_minted", "parent_wa_id", "parent_signature",
               "scopes", "custom_permissions", "adapter_id", "adapter_name", "adapter_metadata", "token_type",
               "created", "last_login", "active"]
FREE_JSON = {"oauth_links", "scopes", "custom_permissions", "adapter_metadata"}
ALWAYS = {"wa_id", "name", "role", "pubkey", "jwt_kid", "auto_minted", "scopes", "token_type", "created", "active"}


def expected_cert(given):
    """The JSON text the store must give back for an accepted object `given` (Python's reading)."""
    out = {}
    for key in CERT_FIELDS:
        value = given.get(key)
        if key == "auto_minted" and value is None:
            value = False
        if key == "token_type" and value is None:
            value = "standard"
        if key == "active" and value is None:
            value = True
        if key in ("created", "last_login") and value is not None:
            value = utc_text(py_time(value))
        if key in FREE_JSON and value is not None:
            value = json.loads(json.dumps(value, sort_keys=True))
        if value is None and key not in ALWAYS:
            continue
        out[key] = value
    return json.dumps(out, separators=(",", ":"), sort_keys=False, ensure_ascii=False)


def base_cert(wa_id, **extra):
    cert = {"wa_id": wa_id, "name": "Name " + wa_id, "role": "observer", "pubkey": "pk-" + wa_id,
            "jwt_kid": "kid-" + wa_id, "scopes": ["read"], "created": "2025-03-01T12:00:00Z"}
    cert.update(extra)
    return cert


# ---- user certificates ----

ACCEPTED_CERTS = [
    ("minimal", base_cert("c-min")),
    ("nulls are absent", base_cert("c-null", password_hash=None, oauth_links=None, last_login=None, adapter_metadata=None)),
    ("all fields", base_cert("c-all", password_hash="ph", api_key_hash="ah", oauth_provider="google",
                             oauth_external_id="g-1", oauth_links={"b": 1, "a": [1, 2]}, overlay_id="ov",
                             auto_minted=True, parent_signature="sig", custom_permissions={"x": True},
                             adapter_id="ad", adapter_name="Adapter \u00e9", adapter_metadata={"k": "v\n"},
                             token_type="api_key", last_login="2025-03-02T00:00:00.5+02:00", active=False)),
    ("scopes null", base_cert("c-scnull", scopes=None)),
    ("lower-case t", base_cert("c-t", created="2025-03-01t12:00:00+02:00")),
    ("blank separator", base_cert("c-blank", created="2025-03-01 12:00:00Z")),
    ("UTC zone", base_cert("c-utc", created="2025-03-01T12:00:00.000001 UTC")),
    ("millis", base_cert("c-ms", created="2025-03-01T12:00:00.250-05:30")),
    ("unknown key", dict(base_cert("c-extra"), extra={"deep": [1, {"x": None}]})),
    ("role object form", dict(base_cert("c-obj"), role={"root": None})),
]


@pytest.mark.parametrize("case,given", ACCEPTED_CERTS, ids=[c[0] for c in ACCEPTED_CERTS])
def test_cert_json_forms_read_back_as_python_reads_them(engine, case, given):
    assert engine.wa_cert_upsert(json.dumps(given)) is None
    got = engine.wa_cert_get(given["wa_id"])
    want = dict(given)
    if isinstance(want["role"], dict):
        want["role"] = next(iter(want["role"]))
    want.pop("extra", None)
    assert got == expected_cert(want)
    if case == "minimal":
        assert list(json.loads(got)) == ["wa_id", "name", "role", "pubkey", "jwt_kid", "auto_minted", "scopes",
                                         "token_type", "created", "active"]
    # Reading the output again gives the same record.
    engine.wa_cert_upsert(got)
    assert engine.wa_cert_get(given["wa_id"]) == got


def test_cert_array_forms(engine):
    full = base_cert("c-arr23", token_type="session", last_login="2025-03-05T00:00:00Z", active=False)
    values = [full.get(k) for k in CERT_FIELDS]
    values[CERT_FIELDS.index("auto_minted")] = False
    engine.wa_cert_upsert(json.dumps(values))
    assert engine.wa_cert_get("c-arr23") == expected_cert(full)
    short = base_cert("c-arr21")
    values21 = [short.get(k) for k in CERT_FIELDS][:21]
    values21[CERT_FIELDS.index("auto_minted")] = False
    values21[CERT_FIELDS.index("token_type")] = "standard"
    engine.wa_cert_upsert(json.dumps(values21))
    got = json.loads(engine.wa_cert_get("c-arr21"))
    assert got["active"] is True and "last_login" not in got
    with pytest.raises(ValueError, match=r"^WaCert decode: invalid length 20, expected struct WaCert with 23 elements"):
        engine.wa_cert_upsert(json.dumps(values21[:20]))


REFUSED_CERTS = [
    ("{", "WaCert decode: "),
    (json.dumps(base_cert("r1", role="admin")), "WaCert decode: unknown variant `admin`, expected one of `root`, `authority`, `observer`"),
    (json.dumps(base_cert("r2", role="Root")), "WaCert decode: unknown variant `Root`"),
    (json.dumps(base_cert("r3", token_type="API_KEY")), "WaCert decode: unknown variant `API_KEY`"),
    ('{"wa_id":"d","wa_id":"d"}', "WaCert decode: duplicate field `wa_id`"),
    ('{"wa_id":"d","password_hash":null,"password_hash":null}', "WaCert decode: duplicate field `password_hash`"),
    (json.dumps({k: v for k, v in base_cert("r4").items() if k not in ("name", "created")}), "WaCert decode: missing field `name`"),
    (json.dumps({k: v for k, v in base_cert("r5").items() if k != "scopes"}), "WaCert decode: missing field `scopes`"),
    (json.dumps(base_cert("r6", created="2025-03-01T12:00:00")), "WaCert decode: "),
    (json.dumps(base_cert("r7")) + " x", "WaCert decode: trailing characters"),
    ('"text"', "WaCert decode: invalid type"),
    ("[" * 200 + "]" * 200, "WaCert decode: "),
]


@pytest.mark.parametrize("text,prefix", REFUSED_CERTS)
def test_cert_json_refusals_raise_value_error_and_write_nothing(engine, dsn, text, prefix):
    with pytest.raises(ValueError) as info:
        engine.wa_cert_upsert(text)
    assert str(info.value).startswith(prefix)
    assert " at line " in str(info.value)
    assert sql(dsn, "SELECT count(*) FROM zuzadezuz_wa_cert", "SELECT count(*) FROM zuzadezuz.wa_cert") == [["0"]]


def test_cert_store_operations(engine, dsn):
    engine.wa_cert_upsert(json.dumps(base_cert("a1", role="authority", created="2025-01-01T00:00:00Z")))
    engine.wa_cert_upsert(json.dumps(base_cert("a2", role="authority", created="2025-01-02T00:00:00Z")))
    engine.wa_cert_upsert(json.dumps(base_cert("a3", role="authority", created="2025-01-02T00:00:00Z")))
    engine.wa_cert_upsert(json.dumps(base_cert("a4", role="authority", created="2025-01-03T00:00:00Z", active=False)))
    listed = [c["wa_id"] for c in json.loads(engine.wa_cert_list_by_role("authority", 10))]
    assert listed == ["a3", "a2", "a1"]
    assert [c["wa_id"] for c in json.loads(engine.wa_cert_list_by_role("authority", 1))] == ["a3"]
    assert engine.wa_cert_list_by_role("observer", 10000) == "[]"
    # Point lookups give inactive certificates too.
    assert json.loads(engine.wa_cert_get_by_kid("kid-a4"))["active"] is False
    assert engine.wa_cert_get("nobody") is None and engine.wa_cert_get_by_kid("nobody") is None
    assert engine.wa_cert_get_by_oauth("google", "nobody") is None
    assert engine.wa_cert_set_active("a1", True) is True
    assert engine.wa_cert_set_active("nobody", False) is False
    assert engine.wa_cert_update_last_login("a1", "2024-05-01T12:00:00+02:00") is True
    assert json.loads(engine.wa_cert_get("a1"))["last_login"] == "2024-05-01T10:00:00Z"
    assert engine.wa_cert_update_last_login("nobody", "2024-05-01T12:00:00Z") is False
    # A second upsert keeps `created` and clears what the new record leaves out.
    engine.wa_cert_upsert(json.dumps(base_cert("a1", role="authority", name="Renamed", created="2030-01-01T00:00:00Z")))
    again = json.loads(engine.wa_cert_get("a1"))
    assert again["created"] == "2025-01-01T00:00:00Z" and again["name"] == "Renamed" and "last_login" not in again
    # Times on PostgreSQL and SQLite keep microseconds.
    engine.wa_cert_upsert(json.dumps(base_cert("a5", created="2025-01-01T12:00:00.123456789Z")))
    assert json.loads(engine.wa_cert_get("a5"))["created"] == "2025-01-01T12:00:00.123456Z"
    if is_sqlite(dsn):
        assert sql(dsn, "SELECT created, active FROM zuzadezuz_wa_cert WHERE wa_id='a5'") == [
            ["2025-01-01T12:00:00.123456Z", "1"]]
    else:
        assert sql(dsn, "", "SELECT created AT TIME ZONE 'UTC', active FROM zuzadezuz.wa_cert WHERE wa_id='a5'") == [
            ["2025-01-01 12:00:00.123456", "t"]]


STORE_REFUSALS = [
    ("wa_cert_get", ("",), "invalid argument: wa_id required"),
    ("wa_cert_get_by_kid", ("",), "invalid argument: jwt_kid required"),
    ("wa_cert_get_by_oauth", ("", ""), "invalid argument: oauth_provider required"),
    ("wa_cert_get_by_oauth", ("g", ""), "invalid argument: oauth_external_id required"),
    ("wa_cert_list_by_role", ("root", 0), "invalid argument: limit must be in [1, 10000], got 0"),
    ("wa_cert_list_by_role", ("root", -1), "invalid argument: limit must be in [1, 10000], got -1"),
    ("wa_cert_list_by_role", ("root", 10001), "invalid argument: limit must be in [1, 10000], got 10001"),
    ("wa_cert_set_active", ("", True), "invalid argument: wa_id required"),
    ("wa_cert_update_last_login", ("", "2024-05-01T00:00:00Z"), "invalid argument: wa_id required"),
    ("wa_cert_upsert", (json.dumps(base_cert("", name="")),), "invalid argument: wa_id required"),
    ("wa_cert_upsert", (json.dumps(base_cert("x", pubkey="")),), "invalid argument: pubkey required"),
    ("service_token_revocation_check", ("",), "invalid argument: token_hash required"),
]


@pytest.mark.parametrize("method,args,message", STORE_REFUSALS)
def test_store_refusals_are_permanent(engine, method, args, message):
    with pytest.raises(dadur_persist.Permanent) as info:
        getattr(engine, method)(*args)
    assert str(info.value) == message


def test_method_own_refusals(engine):
    for role in ("Root", " root", "admin"):
        with pytest.raises(ValueError) as info:
            engine.wa_cert_list_by_role(role, 1)
        assert str(info.value) == f"unknown role `{role}` (expected root | authority | observer)"
    with pytest.raises(ValueError) as info:
        engine.wa_cert_update_last_login("a", "2024-05-01")
    assert str(info.value).startswith("login_time_iso must be RFC 3339, got `2024-05-01`: ")
    with pytest.raises(ValueError) as info:
        engine.run_retention("yesterday")
    assert str(info.value).startswith("run_retention: `now` must be RFC 3339: ")
    with pytest.raises(ValueError) as info:
        engine.maintenance_prune_audit_chain("t", "soon")
    assert str(info.value).startswith("maintenance_prune_audit_chain: `before` must be RFC 3339: ")


def test_conflicts_and_constraint_classes_from_the_database(engine, dsn):
    engine.wa_cert_upsert(json.dumps(base_cert("p1")))
    # A second wa_id with a taken jwt_kid: SQLite 2067 / SQLSTATE 23505.
    with pytest.raises(dadur_persist.Conflict) as info:
        engine.wa_cert_upsert(json.dumps(base_cert("p2", jwt_kid="kid-p1")))
    ctx = "upsert_wa_cert insert" if is_sqlite(dsn) else "upsert_wa_cert"
    assert str(info.value).startswith(f"conflict: {ctx} UNIQUE: ")
    # A missing parent: SQLite 787 / SQLSTATE 23503.
    with pytest.raises(dadur_persist.Conflict) as info:
        engine.wa_cert_upsert(json.dumps(base_cert("p3", parent_wa_id="nobody")))
    assert str(info.value).startswith(f"conflict: {ctx} FK: ")
    engine.wa_cert_upsert(json.dumps(base_cert("p4", parent_wa_id="p1")))
    if is_sqlite(dsn):
        # A primary-key violation inside the statement (1555), and a CHECK-class one (a trigger's
        # abort is another constraint class), on the same table.
        sql(dsn, "CREATE TRIGGER dup AFTER INSERT ON zuzadezuz_wa_cert WHEN NEW.name = 'dup' BEGIN "
                 "INSERT INTO zuzadezuz_revoked_service_tokens VALUES ('h', '2025-01-01 00:00:00', 'a', 'b'); "
                 "INSERT INTO zuzadezuz_revoked_service_tokens VALUES ('h', '2025-01-01 00:00:00', 'a', 'b'); END; "
                 "CREATE TRIGGER chk BEFORE INSERT ON zuzadezuz_wa_cert WHEN NEW.name = 'bad' BEGIN "
                 "SELECT RAISE(ABORT, 'name refused'); END;")
        with pytest.raises(dadur_persist.Conflict) as info:
            engine.wa_cert_upsert(json.dumps(base_cert("p5", name="dup")))
        assert str(info.value).startswith("conflict: upsert_wa_cert insert UNIQUE: UNIQUE constraint failed")
        with pytest.raises(dadur_persist.Permanent) as info:
            engine.wa_cert_upsert(json.dumps(base_cert("p6", name="bad")))
        assert str(info.value) == "invalid argument: upsert_wa_cert insert: name refused"
    else:
        sql(dsn, "", "UPDATE zuzadezuz.wa_cert SET overlay_id = 'o'; "
                     "ALTER TABLE zuzadezuz.wa_cert ADD CONSTRAINT no_bad CHECK (name <> 'bad'); "
                     "ALTER TABLE zuzadezuz.wa_cert ALTER COLUMN overlay_id SET NOT NULL")
        with pytest.raises(dadur_persist.Permanent) as info:
            engine.wa_cert_upsert(json.dumps(base_cert("p6", name="bad", overlay_id="o")))
        assert str(info.value).startswith("invalid argument: upsert_wa_cert CHECK: new row for relation")
        with pytest.raises(dadur_persist.Permanent) as info:
            engine.wa_cert_upsert(json.dumps(base_cert("p7")))
        assert str(info.value).startswith("invalid argument: upsert_wa_cert NOT NULL: null value in column")
    # Nothing of the refused writes landed.
    count = sql(dsn, "SELECT count(*) FROM zuzadezuz_wa_cert", "SELECT count(*) FROM zuzadezuz.wa_cert")
    assert count == [["2"]]


def test_two_certificates_with_one_oauth_pair_are_refused(engine, dsn):
    engine.wa_cert_upsert(json.dumps(base_cert("o1", oauth_provider="google", oauth_external_id="same")))
    engine.wa_cert_upsert(json.dumps(base_cert("o2", oauth_provider="google", oauth_external_id="other")))
    assert json.loads(engine.wa_cert_get_by_oauth("google", "same"))["wa_id"] == "o1"
    sql(dsn, "UPDATE zuzadezuz_wa_cert SET oauth_external_id = 'same' WHERE wa_id = 'o2'",
        "UPDATE zuzadezuz.wa_cert SET oauth_external_id = 'same' WHERE wa_id = 'o2'")
    with pytest.raises(dadur_persist.Transient) as info:
        engine.wa_cert_get_by_oauth("google", "same")
    assert str(info.value) == "backend: get_by_oauth: query returned an unexpected number of rows"


def test_sqlite_rows_in_sqlite_time_form_read_as_utc(engine, dsn):
    if not is_sqlite(dsn):
        pytest.skip("SQLite's own time form")
    sql(dsn, "INSERT INTO zuzadezuz_wa_cert (wa_id, name, role, pubkey, jwt_kid, scopes, created, last_login, auto_minted) "
             "VALUES ('s1', 'S', 'root', 'pk', 'k-s1', '{\"b\":2,\"a\":1}', '2025-03-01 12:00:00', '2025-03-02 01:02:03.5', 2);"
             "INSERT INTO zuzadezuz_revoked_service_tokens VALUES ('h1', '2025-03-01 12:00:00', 'ops', 'leak')")
    got = json.loads(engine.wa_cert_get("s1"))
    assert got["created"] == "2025-03-01T12:00:00Z" and got["last_login"] == "2025-03-02T01:02:03.500Z"
    assert got["auto_minted"] is True and list(got["scopes"]) == ["a", "b"]
    assert json.loads(engine.service_token_revocation_check("h1"))["revoked_at"] == "2025-03-01T12:00:00Z"
    for bad in ("2025-03-01T12:00:00", "2025-03-01 12:00:00+02:00"):
        sql(dsn, f"UPDATE zuzadezuz_wa_cert SET created = '{bad}' WHERE wa_id = 's1'")
        with pytest.raises(dadur_persist.Transient) as info:
            engine.wa_cert_get("s1")
        assert str(info.value).startswith("backend: datetime parse: ") and str(info.value).endswith(f"(raw={bad})")


# ---- service-token revocations ----

ACCEPTED_REVOCATIONS = [
    {"token_hash": "t1", "revoked_at": "2025-03-01T12:00:00+05:30", "revoked_by": "ops", "reason": "leak"},
    {"token_hash": "t2", "revoked_at": "2025-03-01T12:00:00.123456789Z", "revoked_by": "  ", "reason": "r",
     "extra": [1]},
    {"reason": "r", "revoked_by": "b", "revoked_at": "2025-03-01T12:00:00.5-01:00", "token_hash": "t3"},
]


def expected_revocation(given):
    moment = py_time(given["revoked_at"].replace("123456789", "123456"))
    return json.dumps({"token_hash": given["token_hash"], "revoked_at": utc_text(moment),
                       "revoked_by": given["revoked_by"], "reason": given["reason"]}, separators=(",", ":"))


def test_revocations_record_check_and_list(engine, dsn):
    assert engine.service_token_revocation_list() == "[]"
    for given in ACCEPTED_REVOCATIONS:
        assert engine.service_token_revocation_record(json.dumps(given)) is None
        assert engine.service_token_revocation_check(given["token_hash"]) == expected_revocation(given)
    # The first record of a hash wins.
    engine.service_token_revocation_record(json.dumps(
        {"token_hash": "t1", "revoked_at": "2030-01-01T00:00:00Z", "revoked_by": "other", "reason": "again"}))
    assert engine.service_token_revocation_check("t1") == expected_revocation(ACCEPTED_REVOCATIONS[0])
    listed = {r["token_hash"]: json.dumps(r, separators=(",", ":"))
              for r in json.loads(engine.service_token_revocation_list())}
    assert listed == {g["token_hash"]: expected_revocation(g) for g in ACCEPTED_REVOCATIONS}
    assert engine.service_token_revocation_check("never") is None
    rows = sql(dsn, "SELECT token_hash, revoked_at FROM zuzadezuz_revoked_service_tokens ORDER BY token_hash",
               "SELECT token_hash, to_char(revoked_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') "
               "FROM zuzadezuz.revoked_service_tokens ORDER BY token_hash")
    assert rows == [["t1", "2025-03-01T06:30:00.000000Z"], ["t2", "2025-03-01T12:00:00.123456Z"],
                    ["t3", "2025-03-01T13:00:00.500000Z"]]


REFUSED_REVOCATIONS = [
    ('{"token_hash":"a","revoked_at":"2025-03-01T00:00:00Z","revoked_by":"b"}', ValueError,
     "RevokedServiceToken decode: missing field `reason`"),
    ('{"token_hash":"a","token_hash":"a"}', ValueError, "RevokedServiceToken decode: duplicate field `token_hash`"),
    ('{"token_hash":"a","revoked_at":"2025-03-01T00:00:00Z","revoked_by":"b","reason":null}', ValueError,
     "RevokedServiceToken decode: invalid type: null"),
    ('{"token_hash":"a","revoked_at":"2025-03-01T00:00:00","revoked_by":"b","reason":"c"}', ValueError,
     "RevokedServiceToken decode: "),
    ('["a","2025-03-01T00:00:00Z","b"]', ValueError,
     "RevokedServiceToken decode: invalid length 3, expected struct RevokedServiceToken with 4 elements"),
    ('{"token_hash":"a","revoked_at":"2025-03-01T00:00:00Z","revoked_by":"b","reason":""}', dadur_persist.Permanent,
     "invalid argument: reason required"),
    ('{"token_hash":"","revoked_at":"2025-03-01T00:00:00Z","revoked_by":"b","reason":""}', dadur_persist.Permanent,
     "invalid argument: token_hash required"),
]


@pytest.mark.parametrize("text,error,prefix", REFUSED_REVOCATIONS)
def test_revocation_refusals(engine, dsn, text, error, prefix):
    with pytest.raises(error) as info:
        engine.service_token_revocation_record(text)
    assert str(info.value).startswith(prefix)
    assert sql(dsn, "SELECT count(*) FROM zuzadezuz_revoked_service_tokens",
               "SELECT count(*) FROM zuzadezuz.revoked_service_tokens") == [["0"]]


# ---- retention policies and the retention pass ----

NOW = dt.datetime(2026, 1, 2, 12, 0, 0, tzinfo=UTC)
H = 3600
# Row times in seconds relative to NOW (None: a NULL time).
OFFSETS = [-30 * H, -3 * H - 1, -3 * H, -2 * H, -1, 0, H, None]
JD_ROW = 2461042  # a Julian day number: 2026-01-01T12:00:00Z as SQLite's date functions read it


def jd_instant(jd):
    return dt.datetime(1970, 1, 1, tzinfo=UTC) + dt.timedelta(days=jd - 2440587.5)


# How each form writes an instant into a SQLite time column.
SQLITE_FORMS = {
    "plus": lambda t: f"'{t.isoformat()}'",
    "zulu": lambda t: f"'{t.strftime('%Y-%m-%dT%H:%M:%S.%fZ')}'",
    "own": lambda t: f"'{t.strftime('%Y-%m-%d %H:%M:%S')}'",
    "int": lambda t: str(int(t.timestamp())),
}


def seed_governed(dsn, table, form):
    """A governed table with one row per offset (ids 0..), plus the Julian-day integer row (id 99)."""
    values = []
    for i, off in enumerate(OFFSETS):
        if off is None:
            values.append(f"({i}, NULL)")
        elif is_sqlite(dsn):
            values.append(f"({i}, {SQLITE_FORMS[form](NOW + dt.timedelta(seconds=off))})")
        else:
            values.append(f"({i}, '{(NOW + dt.timedelta(seconds=off)).isoformat()}')")
    if is_sqlite(dsn):
        if form == "int":
            values.append(f"(99, {JD_ROW})")
        sql(dsn, f"CREATE TABLE {table} (id INTEGER, ts); INSERT INTO {table} VALUES {', '.join(values)}")
    else:
        sql(dsn, "", f"CREATE TABLE {table} (id INTEGER, ts TIMESTAMPTZ); INSERT INTO {table} VALUES {', '.join(values)}")


def expected_remaining(dsn, form, cutoff, swept):
    """Python's reading of which rows a sweep keeps: a row goes only when its time reads as an
    instant strictly earlier than the cutoff (SQLite reads an integer as a Julian day number, and
    one outside its range as no time at all)."""
    ids = []
    for i, off in enumerate(OFFSETS):
        if off is None or not swept:
            ids.append(i)
            continue
        instant = NOW + dt.timedelta(seconds=off)
        if is_sqlite(dsn) and form == "int":
            ids.append(i)  # unix seconds lie far outside the Julian-day range
        elif is_sqlite(dsn) and form == "own":
            ids.append(i) if instant.replace(microsecond=0) >= cutoff else None
        else:
            ids.append(i) if instant >= cutoff else None
    if is_sqlite(dsn) and form == "int":
        if not (swept and jd_instant(JD_ROW) < cutoff):
            ids.append(99)
    return ids


# (name, min_keep_secs, trigger, target, swept, exhausted)
RETENTION_CASES = [
    ("flat", 3 * H, None, None, True, False),
    ("floor zero", 0, None, None, True, False),
    ("gated below trigger", 3 * H, 2 ** 62, 1, False, False),
    ("gated above trigger", 3 * H, 1, 2 ** 62, True, False),
    ("gated exhausted", 3 * H, 1, 1, True, True),
    ("trigger only", 3 * H, 2 ** 62, None, True, False),
    ("target only", 30 * H + 1, None, 2 ** 62, True, False),
]


def test_retention_pass_cases(engine, dsn):
    forms = list(SQLITE_FORMS) if is_sqlite(dsn) else ["tstz"]
    expected = {}
    for ci, (name, keep, trigger, target, swept, exhausted) in enumerate(RETENTION_CASES):
        for form in forms:
            table = f"r{ci}_{form}"
            seed_governed(dsn, table, form)
            engine.set_retention(table, keep, "ts", trigger, target, 600)
            expected[table] = (swept, exhausted, expected_remaining(dsn, form, NOW - dt.timedelta(seconds=keep), swept))
    reports = json.loads(engine.run_retention("2026-01-02T13:00:00+01:00"))
    assert [r["table_name"] for r in reports] == sorted(expected)
    for report in reports:
        table = report["table_name"]
        swept, exhausted, remaining = expected[table]
        assert list(report) == ["table_name", "swept", "rows_deleted", "db_size_bytes", "exhausted"]
        assert (report["swept"], report["exhausted"]) == (swept, exhausted), table
        total = len(OFFSETS) + (1 if table.endswith("_int") else 0)
        assert report["rows_deleted"] == total - len(remaining), table
        assert report["db_size_bytes"] > 0
        got = sorted(int(r[0]) for r in sql(dsn, f"SELECT id FROM {table}"))
        assert got == sorted(remaining), table
    # The issue this guards: SQLite's own form one hour younger than the cutoff stays.
    if is_sqlite(dsn):
        assert ["3"] in sql(dsn, "SELECT id FROM r0_own")
    # The policies are read back as stored.
    assert engine.get_retention("r0_" + forms[0]) == '{"min_keep_secs":10800,"time_column":"ts","interval_secs":600}'
    assert json.loads(engine.get_retention("r4_" + forms[0])) == {
        "min_keep_secs": 10800, "time_column": "ts", "pressure_trigger_bytes": 1, "pressure_target_bytes": 1,
        "interval_secs": 600}
    listed = json.loads(engine.list_retention())
    assert [row["table_name"] for row in listed] == sorted(expected)
    assert list(listed[0]) == ["table_name", "policy"]


def test_retention_policies_store_and_refuse(engine, dsn):
    assert engine.list_retention() == "[]" and engine.run_retention() == "[]" and engine.run_retention(None) == "[]"
    engine.set_retention("trace_events", 604800, "ts")
    assert engine.get_retention("trace_events") == '{"min_keep_secs":604800,"time_column":"ts","interval_secs":86400}'
    engine.set_retention("trace_events", 60, "created_at", interval_secs=0)
    assert engine.get_retention("trace_events") == '{"min_keep_secs":60,"time_column":"created_at","interval_secs":0}'
    assert engine.get_retention("Bad-Name") is None and engine.get_retention("none") is None
    for good in ("_t", "zuzadezuz.trace_events", "a1", "a.b"):
        engine.set_retention(good, 1, "ts")
    for bad in ("", ".", "a.", ".a", "a..b", "a.b.c", "Trace", "1abc", "a-b", "a b", "caf\u00e9", "a\tb"):
        with pytest.raises(dadur_persist.Permanent) as info:
            engine.set_retention(bad, 1, "ts")
        assert str(info.value) == ("invalid argument: invalid SQL identifier " + json.dumps(bad, ensure_ascii=False)
                                   + " (expected snake_case `table` or `schema.table`)")
        with pytest.raises(dadur_persist.Permanent):
            engine.set_retention("fine", 1, bad)
    before = engine.list_retention()
    # Numbers the stored form cannot hold, and floors no cutoff can be computed for.
    for kwargs in ({"min_keep_secs": 2 ** 63}, {"min_keep_secs": 9223372036854776},
                   {"min_keep_secs": 1, "pressure_trigger_bytes": 2 ** 63},
                   {"min_keep_secs": 1, "pressure_target_bytes": 2 ** 64 - 1},
                   {"min_keep_secs": 1, "interval_secs": 2 ** 63}):
        with pytest.raises(dadur_persist.Permanent) as info:
            engine.set_retention("refused", time_column="ts", **kwargs)
        assert str(info.value).startswith("invalid argument: ")
    engine.set_retention("largest", 9223372036854775, "ts", 2 ** 63 - 1, 2 ** 63 - 1, 2 ** 63 - 1)
    assert json.loads(engine.get_retention("largest")) == {
        "min_keep_secs": 9223372036854775, "time_column": "ts", "pressure_trigger_bytes": 2 ** 63 - 1,
        "pressure_target_bytes": 2 ** 63 - 1, "interval_secs": 2 ** 63 - 1}
    assert engine.get_retention("refused") is None
    assert len(json.loads(engine.list_retention())) == len(json.loads(before)) + 1
    # A stored negative number reads as 0.
    sql(dsn, "UPDATE retention_policies SET min_keep_secs = -5 WHERE table_name = 'a1'",
        "UPDATE zuzadezuz.retention_policies SET min_keep_secs = -5 WHERE table_name = 'a1'")
    assert json.loads(engine.get_retention("a1"))["min_keep_secs"] == 0


def test_retention_rows_written_around_the_store(engine, dsn):
    seed_governed(dsn, "kept", "plus" if is_sqlite(dsn) else "tstz")
    engine.set_retention("kept", 3 * H, "ts")
    table = "retention_policies" if is_sqlite(dsn) else "zuzadezuz.retention_policies"
    now_sql = "'2026-01-01T00:00:00Z'" if is_sqlite(dsn) else "now()"
    sql(dsn, f"INSERT INTO {table} VALUES ('Bad-Name', 'ts', 1, NULL, NULL, 1, {now_sql})")
    if is_sqlite(dsn):
        reports = json.loads(engine.run_retention("2026-01-02T12:00:00Z"))
        assert [r["table_name"] for r in reports] == ["kept"]
    else:
        with pytest.raises(dadur_persist.Permanent) as info:
            engine.run_retention("2026-01-02T12:00:00Z")
        assert str(info.value).startswith('invalid argument: invalid SQL identifier "Bad-Name"')
    sql(dsn, f"DELETE FROM {table} WHERE table_name = 'Bad-Name'")
    # A floor beyond the longest duration, stored around the store, ends every pass, gated or not.
    sql(dsn, f"INSERT INTO {table} VALUES ('huge', 'ts', 9223372036854775807, 9223372036854775807, 1, 1, {now_sql})")
    with pytest.raises(dadur_persist.RariRodivAdude):
        engine.run_retention("2026-01-02T12:00:00Z")
    # A policy over a missing table fails the pass once its DELETE runs.
    sql(dsn, f"DELETE FROM {table} WHERE table_name = 'huge'")
    engine.set_retention("missing_table", 1, "ts")
    with pytest.raises(dadur_persist.Transient) as info:
        engine.run_retention()
    assert str(info.value).startswith("backend: run_retention")


# ---- maintenance runs ----

def ago(days):
    return (dt.datetime.now(UTC) - dt.timedelta(days=days)).isoformat()


def seed_substrate(dsn):
    """Rows for every archive module: one old enough for the defaults and one that is not, and
    four federation keys: a root (no end), one expired 200 days ago that a revocation still
    references, one expired 200 days ago that nothing references, one expired 10 days ago."""
    pg = not is_sqlite(dsn)
    keys_table = "zuzadezuz.federation_keys" if pg else "federation_keys"
    blob = "'\\x00'::bytea" if pg else "x'00'"
    env = "'{}'::jsonb" if pg else "'{}'"
    keys = [("k_root", None), ("k_ref", ago(200)), ("k_free", ago(200)), ("k_recent", ago(10))]
    statements = []
    for key_id, until in keys:
        until_sql = "NULL" if until is None else f"'{until}'"
        statements.append(
            f"INSERT INTO {keys_table} (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, "
            f"valid_until, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
            f"scrub_timestamp, persist_row_hash) VALUES ('{key_id}', 'pk', 'hybrid', 'agent', '{key_id}', '{ago(400)}', "
            f"{until_sql}, {env}, {blob}, 'sig', 'k_root', '{ago(400)}', 'h')")
    rev_id = "gen_random_uuid()" if pg else "'rev1'"
    statements.append(
        f"INSERT INTO {'zuzadezuz.federation_revocations' if pg else 'federation_revocations'} (revocation_id, "
        f"revoked_key_id, revoking_key_id, revoked_at, effective_at, revocation_envelope, original_content_hash, "
        f"scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ({rev_id}, 'k_ref', "
        f"'k_root', '{ago(1)}', '{ago(1)}', {env}, {blob}, 'sig', 'k_root', '{ago(1)}', 'h')")
    uid = (lambda n: "gen_random_uuid()") if pg else (lambda n: f"'{n}'")
    telemetry = "kavrigraph.telemetry_metrics" if pg else "kavrigraph_telemetry_metrics"
    for name, observed, expires in (("t_expired", ago(0.01), ago(0.001)), ("t_live", ago(10), ago(-10))):
        statements.append(f"INSERT INTO {telemetry} (metric_id, metric_name, tenant_id, value, observed_at, expires_at) "
                          f"VALUES ({uid(name)}, '{name}', 't', 1, '{observed}', '{expires}')")
    log = "zuzadezuz_secrets.access_log" if pg else "zuzadezuz_secrets_access_log"
    success = "TRUE" if pg else "1"
    for name, at in (("s_old", ago(40)), ("s_new", ago(1))):
        statements.append(f"INSERT INTO {log} (accessor, operation, success, created_at) "
                          f"VALUES ('{name}', 'store', {success}, '{at}')")
    incidents = "zuzadezuz.incident_records" if pg else "zuzadezuz_incident_records"
    for name, state, at in (("i_closed_old", "closed", ago(100)), ("i_open_old", "open", ago(100)),
                            ("i_resolved_old", "resolved", ago(100)), ("i_closed_new", "closed", ago(1))):
        statements.append(f"INSERT INTO {incidents} (incident_id, tenant_id, severity, category, title, state, "
                          f"first_seen_at, last_seen_at, persist_row_hash) VALUES ({uid(name)}, 't', 'low', 'c', "
                          f"'{name}', '{state}', '{at}', '{at}', 'h')")
    sql(dsn, "; ".join(statements))


def substrate_rows(dsn):
    pg = not is_sqlite(dsn)
    def names(table, column):
        return sorted(r[0] for r in sql(dsn, f"SELECT {column} FROM {table}"))
    return {
        "keys": names("zuzadezuz.federation_keys" if pg else "federation_keys", "key_id"),
        "telemetry": names("kavrigraph.telemetry_metrics" if pg else "kavrigraph_telemetry_metrics", "metric_name"),
        "secrets": names("zuzadezuz_secrets.access_log" if pg else "zuzadezuz_secrets_access_log", "accessor"),
        "incidents": names("zuzadezuz.incident_records" if pg else "zuzadezuz_incident_records", "title"),
    }


def test_maintain_twice_keeps_referenced_expired_key(engine, dsn):
    empty = json.loads(engine.maintenance_archive_expired())
    assert empty == {"per_module": {"telemetry": 0, "secrets_access_log": 0, "incidents": 0,
                                    "federation_keys_expired": 0}, "total_removed": 0}
    seed_substrate(dsn)
    first = json.loads(engine.maintain())
    assert list(first) == ["vacuum", "archive", "started_at", "elapsed_ms"]
    assert first["vacuum"]["dialect"] == ("sqlite" if is_sqlite(dsn) else "postgres")
    assert first["archive"] == {"per_module": {"telemetry": 1, "secrets_access_log": 1, "incidents": 1,
                                               "federation_keys_expired": 1}, "total_removed": 4}
    started = dt.datetime.fromisoformat(first["started_at"].replace("Z", "+00:00"))
    assert abs((dt.datetime.now(UTC) - started).total_seconds()) < 120
    assert substrate_rows(dsn) == {"keys": ["k_recent", "k_ref", "k_root"], "telemetry": ["t_live"],
                                   "secrets": ["s_new"],
                                   "incidents": ["i_closed_new", "i_open_old", "i_resolved_old"]}
    second = json.loads(engine.maintain())
    assert second["archive"]["total_removed"] == 0
    # A window longer than the date arithmetic holds deletes what the longest one does: nothing.
    assert json.loads(engine.maintenance_archive_expired(2 ** 64 - 1))["total_removed"] == 0
    # A zero window: every row aged before now goes, telemetry by its observation time.
    zero = json.loads(engine.maintenance_archive_expired(window_seconds=0))
    assert zero["per_module"] == {"telemetry": 1, "secrets_access_log": 1, "incidents": 1,
                                  "federation_keys_expired": 1}
    assert substrate_rows(dsn) == {"keys": ["k_ref", "k_root"], "telemetry": [], "secrets": [],
                                   "incidents": ["i_open_old", "i_resolved_old"]}


def test_vacuum_and_prune(engine, dsn):
    report = json.loads(engine.maintenance_vacuum())
    assert list(report) == ["dialect", "elapsed_ms"] and report["dialect"] == ("sqlite" if is_sqlite(dsn) else "postgres")
    assert isinstance(report["elapsed_ms"], int) and report["elapsed_ms"] >= 0
    for before in ("2024-01-01T00:00:00Z", "2024-01-01T00:00:00+05:00"):
        assert engine.maintenance_prune_audit_chain("", before) == '{"entries_removed":0,"new_anchor_id":null}'
    if not is_sqlite(dsn):
        # VACUUM ran outside a transaction block: the server recorded it for the tables.
        rows = sql(dsn, "", "SELECT count(*) > 0 FROM pg_stat_user_tables WHERE last_vacuum IS NOT NULL")
        assert rows == [["t"]]


# ---- the frame every method shares ----

FRAME_CALLS = [
    ("wa_cert_upsert", (1,), "cert_json", "{"),
    ("wa_cert_get", (None,), "wa_id", ""),
    ("wa_cert_get_by_kid", (b"k",), "jwt_kid", ""),
    ("wa_cert_get_by_oauth", ("g", 5), "oauth_external_id", ""),
    ("wa_cert_list_by_role", ("root", "1"), "limit", "Root"),
    ("wa_cert_set_active", ("a", 1), "active", ""),
    ("wa_cert_update_last_login", ("a", None), "login_time_iso", ""),
    ("service_token_revocation_record", (3,), "revocation_json", "not json"),
    ("service_token_revocation_check", (3,), "token_hash", ""),
    ("set_retention", ("t", "60", "ts"), "min_keep_secs", "Bad-Name"),
    ("set_retention", ("t", 60, "ts", None, None, None), "interval_secs", "Bad-Name"),
    ("get_retention", (1,), "table_name", "x"),
    ("run_retention", (5,), "now", "yesterday"),
    ("maintenance_archive_expired", ("60",), "window_seconds", None),
    ("maintenance_prune_audit_chain", ("t", 5), "before", "soon"),
]


@pytest.mark.parametrize("method,bad_args,name,own_bad", FRAME_CALLS)
def test_type_errors_come_before_the_closed_check(dsn, method, bad_args, name, own_bad):
    engine = Engine(dsn, "node")
    for closed in (False, True):
        with pytest.raises(TypeError) as info:
            getattr(engine, method)(*bad_args)
        assert f"while processing '{name}'" in getattr(info.value, "__notes__", [])
        engine.close()
    # Past the argument types, a closed engine refuses before the method's own checks.
    args = {"wa_cert_upsert": ("{",), "wa_cert_list_by_role": ("Root", 1), "service_token_revocation_record": ("x",),
            "set_retention": ("Bad-Name", 1, "ts"), "run_retention": ("yesterday",),
            "maintenance_prune_audit_chain": ("t", "soon"), "maintenance_archive_expired": (0,)}.get(method)
    if args:
        with pytest.raises(dadur_persist.EngineClosed) as info:
            getattr(engine, method)(*args)
        assert str(info.value) == "engine has been closed \u2014 construct a new Engine(...)"


@pytest.mark.parametrize("call", [
    lambda e: e.set_retention("t", -1, "ts"),
    lambda e: e.set_retention("t", 1, "ts", pressure_trigger_bytes=2 ** 64),
    lambda e: e.maintenance_archive_expired(-1),
    lambda e: e.wa_cert_list_by_role("root", 2 ** 63),
])
def test_out_of_range_numbers_raise_overflow_error(engine, dsn, call):
    with pytest.raises(OverflowError) as info:
        call(engine)
    assert any(note.startswith("while processing '") for note in info.value.__notes__)
    assert engine.list_retention() == "[]"


def test_signatures_and_docstrings(engine):
    # The host reads the leading text signature of each docstring.
    assert Engine.set_retention.__text_signature__ == (
        "($self, table_name, min_keep_secs, time_column, pressure_trigger_bytes=None, "
        "pressure_target_bytes=None, interval_secs=86400)")
    assert str(inspect.signature(Engine.maintenance_archive_expired)) == "(window_seconds=None)"
    assert Engine.service_token_revocation_record.__doc__.startswith("v1.5.23 \u2014 Record a service-token revocation.")
    for name in ("wa_cert_upsert", "wa_cert_get", "wa_cert_get_by_kid", "wa_cert_get_by_oauth", "wa_cert_list_by_role",
                 "wa_cert_set_active", "wa_cert_update_last_login", "service_token_revocation_record",
                 "service_token_revocation_check", "service_token_revocation_list", "set_retention", "get_retention",
                 "list_retention", "run_retention", "maintenance_vacuum", "maintenance_archive_expired",
                 "maintenance_prune_audit_chain", "maintain"):
        assert getattr(Engine, name).__text_signature__.startswith("($self")
    # Keywords work for every parameter.
    engine.set_retention(table_name="kw", min_keep_secs=1, time_column="ts", interval_secs=5)
    assert json.loads(engine.get_retention(table_name="kw"))["interval_secs"] == 5


def test_a_pool_without_connections_gives_transient(dsn):
    if is_sqlite(dsn):
        pytest.skip("PostgreSQL pool")
    engine = Engine(dsn, "node")
    drop_database(dsn.rpartition("/")[2])
    calls = [
        (lambda: engine.wa_cert_get("a"), "backend: pool: "),
        (lambda: engine.service_token_revocation_list(), "backend: pool: "),
        (lambda: engine.set_retention("t", 1, "ts"), "backend: retention pool: "),
        (lambda: engine.get_retention("t"), "backend: retention pool: "),
        (lambda: engine.list_retention(), "backend: retention pool: "),
        (lambda: engine.run_retention(), "backend: retention pool: "),
        (lambda: engine.maintenance_archive_expired(), "backend: archive pool: "),
        (lambda: engine.maintenance_vacuum(), "backend: vacuum pool: "),
        (lambda: engine.maintain(), "backend: vacuum pool: "),
    ]
    for call, prefix in calls:
        with pytest.raises(dadur_persist.Transient) as info:
            call()
        assert str(info.value).startswith(prefix)
    # Checks that need no database still answer first.
    with pytest.raises(dadur_persist.Permanent):
        engine.wa_cert_get("")
