"""The persistence Engine: construction and the process singleton, lifecycle and fork guards,
capsules, the consumer registry and change feed, and the storage and disk-pressure controls.

Most tests run in child interpreters, because the engine is process-wide and reads its
environment once, at construction."""
import ctypes
import inspect
import json
import os
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

import dadur_persist
from dadur_persist import Engine

PG_URL = os.environ.get("DADUR_TEST_PG_URL")
needs_pg = pytest.mark.skipif(not PG_URL, reason="DADUR_TEST_PG_URL not set")

SIGNATURE = (
    "(dsn, signing_key_id, scrubber=None, local_key_id=None, local_key_path=None, local_pqc_key_id=None, "
    "local_pqc_key_path=None, pqc_sweep_on_init=True, replication_sweeper_enabled=True, cache_mode=None, "
    "max_cache_bytes=None, cache_ttl_seconds=None, disk_pressure=None)"
)


@pytest.fixture
def data_dir(tmp_path, monkeypatch):
    """A private DADUR_DATA_DIR (keyring key directory and bootstrap lock) and a clean slot."""
    d = tmp_path / "data"
    d.mkdir()
    monkeypatch.setenv("DADUR_DATA_DIR", str(d))
    for name in list(os.environ):
        if name.startswith("DADUR_PERSIST_"):
            monkeypatch.delenv(name)
    dadur_persist.reset_engine()
    yield d
    dadur_persist.reset_engine()


def run_child(code, env_extra=None, timeout=120, check=True):
    env = dict(os.environ)
    env.update(env_extra or {})
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env, timeout=timeout
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
    return proc


# ---------------------------------------------------------------------------------------------
# Introspection


def test_signatures_as_python_sees_them():
    assert str(inspect.signature(Engine)) == SIGNATURE
    expected = {
        "close": "($self, force=False)",
        "engine_handle": "($self)",
        "executor_capsule": "($self)",
        "local_signer_capsule": "($self)",
        "register_consumer": "($self, name, substrates=None)",
        "deregister_consumer": "($self, name)",
        "substrate_owner": "($self, substrate)",
        "subscribe": "($self, substrate, callback)",
        "unsubscribe": "($self, subscription_id)",
        "publish_change": "($self, substrate, event_json)",
        "list_subscriptions": "($self)",
        "cache_usage_bytes": "($self)",
        "set_storage_budget_bytes": "($self, budget)",
        "set_trust_threshold": "($self, threshold)",
        "disk_pressure_state": "($self)",
    }
    for name, sig in expected.items():
        assert getattr(Engine, name).__text_signature__ == sig, name
    assert dadur_persist.reset_engine.__text_signature__ == "()"
    assert Engine.__module__ == "dadur_persist" and Engine.__name__ == "Engine"


def test_module_surface_and_server_child():
    import importlib

    import dadur_server

    persist = importlib.import_module("dadur_server.persist")
    assert persist is not dadur_persist
    public = sorted(n for n in vars(persist) if not n.startswith("_"))
    assert public == sorted(
        [
            "Engine",
            "PersistError",
            "NotFound",
            "Conflict",
            "Transient",
            "Permanent",
            "EngineConfigMismatch",
            "EngineClosed",
            "EngineUsedAcrossFork",
            "RariRodivAdude",
        ]
    )
    for name in public:
        assert getattr(persist, name) is getattr(dadur_persist, name)
    assert dadur_server.Engine is dadur_persist.Engine
    assert dadur_persist.SUPPORTED_SCHEMA_VERSIONS == ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"]


# ---------------------------------------------------------------------------------------------
# Singleton and configuration key


def test_singleton_key_close_and_reset(data_dir, tmp_path):
    dsn = f"sqlite:///{tmp_path}/one.db"
    a = Engine(dsn, "node")
    b = Engine(dsn, "node", local_pqc_key_id=None)
    c = Engine(dsn, "node", cache_mode="server")  # arguments outside the key are not checked
    assert a is not b and b is not c
    with pytest.raises(dadur_persist.EngineConfigMismatch) as err:
        Engine(dsn, "other")
    assert str(err.value).startswith("Engine already constructed in this process with a different config")
    # "" and None are one key part; another local pqc key id is another configuration.
    assert Engine(dsn, "node", local_key_id=None) is not None
    with pytest.raises(dadur_persist.EngineConfigMismatch):
        Engine(dsn, "node", local_pqc_key_id="pq")

    b.close()
    assert a.is_closed and b.is_closed and c.is_closed
    with pytest.raises(dadur_persist.EngineClosed, match="^engine has been closed — construct a new Engine\\(\\.\\.\\.\\)$"):
        a.engine_handle()
    d = Engine(f"sqlite:///{tmp_path}/two.db", "other")
    assert not d.is_closed and a.is_closed
    a.close()  # a handle of an old cell leaves the new engine alone
    assert not d.is_closed
    dadur_persist.reset_engine()
    assert d.is_closed
    dadur_persist.reset_engine()
    Engine("sqlite::memory:", "third")


def test_engine_handle_shares_one_engine(data_dir):
    e = Engine("sqlite::memory:", "node")
    h = e.engine_handle()
    assert h is not e
    e.register_consumer("x")
    assert h.consumer_count == 1
    h.close(force=True)
    assert e.is_closed
    e.close(force=True)  # a second close changes nothing


# ---------------------------------------------------------------------------------------------
# Constructor failures, in step order


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (
            dict(dsn="mysql://u:secret@h/db", cache_mode="bogus"),
            ValueError,
            'unrecognized dsn scheme: "mysql://u:***@h/db" (expected `postgresql://…`, `postgres://…`, '
            "`sqlite:///…`, or `sqlite::memory:`)",
        ),
        (dict(dsn="SQLITE::memory:"), ValueError, 'unrecognized dsn scheme: "SQLITE::memory:"'),
        (dict(cache_mode="bogus", disk_pressure=[]), ValueError, 'invalid cache_mode "bogus" (expected proxy|cache|server)'),
        (dict(cache_mode="  "), ValueError, 'invalid cache_mode "  "'),
        (dict(max_cache_bytes="12 parsecs"), ValueError, 'max_cache_bytes: invalid byte size "12 parsecs": unknown unit "parsecs"'),
        (dict(cache_ttl_seconds=2**32), OverflowError, "cache_ttl_seconds"),
        (dict(cache_ttl_seconds=-1), OverflowError, "cache_ttl_seconds"),
        (dict(cache_ttl_seconds="5"), TypeError, "cache_ttl_seconds"),
        (dict(disk_pressure=[1]), ValueError, "disk_pressure must be a dict of overrides"),
        (dict(disk_pressure={"crit_free_bytes": "1 zb"}), ValueError, 'disk_pressure.crit_free_bytes: invalid byte size "1 zb": unknown unit "zb"'),
        (dict(disk_pressure={"warn_free_bytes": 1.5}), ValueError, "disk_pressure.warn_free_bytes must be a byte string or int"),
        (dict(disk_pressure={"stop_free_bytes": -1}), ValueError, "disk_pressure.stop_free_bytes must be a byte string or int"),
        (dict(local_key_id="k"), ValueError, "local_key_id and local_key_path must both be provided or both omitted"),
        (dict(local_key_path="/nope"), ValueError, "local_key_id and local_key_path must both be provided or both omitted"),
        (dict(local_pqc_key_id="pq"), ValueError, "local_pqc_key_* requires local_key_id + local_key_path"),
        (dict(local_key_id="k", local_key_path="/nonexistent/seed"), RuntimeError, "seed read (/nonexistent/seed): "),
        (dict(pqc_sweep_on_init=1), TypeError, ""),
        (dict(dsn=b"sqlite::memory:".decode(), signing_key_id=5), TypeError, ""),
    ],
)
def test_constructor_failures(data_dir, kwargs, exc, message):
    args = dict(dsn="sqlite::memory:", signing_key_id="node")
    args.update(kwargs)
    with pytest.raises(exc) as err:
        Engine(**args)
    assert str(err.value).startswith(message) or message in str(err.value)
    if exc is not TypeError:
        assert err.value.args == (str(err.value),)
    # Nothing was pinned: any configuration builds now.
    Engine("sqlite::memory:", "after-failure").close()


def test_sqlite_bootstrap_failures(data_dir, tmp_path):
    with pytest.raises(RuntimeError, match="^sqlite open: backend: sqlite open: "):
        Engine(f"sqlite:///{tmp_path}/missing-dir/x.db", "node")
    bad = tmp_path / "notadb.db"
    bad.write_bytes(b"this is not a database file" * 100)
    with pytest.raises(RuntimeError, match="^(sqlite open: backend: sqlite pragmas: |migrations: migration: sqlite migrations: )"):
        Engine(f"sqlite:///{bad}", "node")


def test_sqlite_dsn_forms(data_dir, tmp_path):
    for dsn in ("sqlite::memory:", "sqlite://:memory:", "sqlite:///:memory:"):
        Engine(dsn, "node").close()
    assert not any(p.name.endswith(":memory:") for p in tmp_path.rglob("*"))
    Engine(f"sqlite:///{tmp_path}/abs.db", "node").close()
    assert (tmp_path / "abs.db").exists()
    run_child(
        """
        import os, dadur_persist
        os.chdir(os.environ["WORK"])
        dadur_persist.Engine("sqlite://rel.db", "node").close()
        assert os.path.exists("rel.db")
        """,
        {"WORK": str(tmp_path)},
    )


def test_environment_cache_mode_and_disk_variables(data_dir, tmp_path):
    code = """
        import json, os, dadur_persist
        e = dadur_persist.Engine("sqlite::memory:", "node", **json.loads(os.environ["KW"]))
        print(json.dumps([e.cache_budget_bytes(), e.disk_pressure_state()["active"]]))
    """
    cases = [
        ({}, {}, [2**64 - 1, False]),
        ({"DADUR_PERSIST_CACHE_MODE": "proxy"}, {}, [104857600, False]),
        ({"DADUR_PERSIST_CACHE_BYTES": "1 MiB"}, {}, [1048576, False]),
        ({"DADUR_PERSIST_CACHE_TTL_SECONDS": "5"}, {}, [2**64 - 1, False]),
        ({"DADUR_PERSIST_CACHE_MODE": "cache"}, {"max_cache_bytes": "2kb"}, [2000, False]),
        ({"DADUR_PERSIST_CACHE_MODE": "cache"}, {"cache_mode": "server", "max_cache_bytes": "2kb"}, [2**64 - 1, False]),
        ({}, {"cache_mode": " CACHE "}, [10737418240, False]),
        ({}, {"max_cache_bytes": "1.5 KiB"}, [1536, False]),
        ({"DADUR_PERSIST_DISK_POLL_INTERVAL": ""}, {}, [2**64 - 1, True]),
        ({}, {"disk_pressure": {}}, [2**64 - 1, True]),
    ]
    for env, kw, expected in cases:
        env = dict(env, KW=json.dumps(kw), DADUR_DATA_DIR=str(data_dir))
        out = run_child(code, env).stdout.strip().splitlines()[-1]
        assert json.loads(out) == expected, (env, kw)


def test_bootstrap_lock_delays_construction(data_dir):
    """Another process holding the host's bootstrap lock holds the signer initialisation up."""
    lock_path = data_dir / ".persist-bootstrap.lock"
    holder = subprocess.Popen(
        [
            sys.executable,
            "-c",
            textwrap.dedent(
                f"""
                import fcntl, sys, time
                f = open({str(lock_path)!r}, "a+")
                fcntl.flock(f, fcntl.LOCK_EX)
                print("locked", flush=True)
                time.sleep(1.5)
                """
            ),
        ],
        stdout=subprocess.PIPE,
        text=True,
    )
    assert holder.stdout.readline().strip() == "locked"
    start = time.monotonic()
    Engine("sqlite::memory:", "node").close()
    waited = time.monotonic() - start
    holder.wait()
    assert waited > 0.8


def test_unreadable_keyring_key_retries_then_fails(data_dir):
    # A directory where the key file should be: the keyring cannot read it.
    (data_dir / "node.p256.key").mkdir()
    proc = run_child(
        """
        import dadur_persist
        try:
            dadur_persist.Engine("sqlite::memory:", "node")
        except RuntimeError as e:
            print("ERR", e)
        """,
        {"DADUR_DATA_DIR": str(data_dir), "DADUR_LOG": "warn"},
    )
    assert "ERR dadur-keyring: " in proc.stdout
    assert proc.stderr.count("signer init transient failure, retrying") == 3


# ---------------------------------------------------------------------------------------------
# Fork


def test_fork_guard(data_dir):
    e = Engine("sqlite::memory:", "node")
    parent = os.getpid()
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(r)
            out = {}
            try:
                e.cache_budget_bytes()
            except dadur_persist.EngineUsedAcrossFork as err:
                out["msg"] = str(err)
            try:
                e.register_consumer("x")
            except dadur_persist.EngineUsedAcrossFork:
                out["consumer"] = "refused"
            out["closed"] = e.is_closed
            out["capsule"] = type(e.executor_capsule()).__name__
            out["count"] = e.consumer_count
            try:  # attaching to the parent's engine gives a handle that is just as unusable here
                Engine("sqlite::memory:", "node").cache_budget_bytes()
            except dadur_persist.EngineUsedAcrossFork:
                out["attach"] = "refused"
            e.close()
            out["closed_after"] = e.is_closed
            os.write(w, json.dumps(out).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    data = b""
    while chunk := os.read(r, 65536):
        data += chunk
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    out = json.loads(data)
    assert out["msg"].startswith(f"engine was constructed in pid {parent} but used in pid {pid} — ")
    assert out["msg"].endswith(
        "; construct the Engine after all forking is done, or set the process multiprocessing start method to 'spawn'"
    )
    assert out["consumer"] == "refused" and out["attach"] == "refused"
    assert out["closed"] is False and out["closed_after"] is True and out["capsule"] == "PyCapsule"
    # The parent's engine is untouched by the child's close.
    assert not e.is_closed
    assert e.cache_budget_bytes() == 2**64 - 1


# ---------------------------------------------------------------------------------------------
# Capsules


class AsyncExecutorVTable(ctypes.Structure):
    _fields_ = [
        ("abi_version", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("spawn", ctypes.c_void_p),
        ("drop", ctypes.c_void_p),
    ]


class AsyncExecutor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("vtable", ctypes.POINTER(AsyncExecutorVTable))]


def capsule_pointer(capsule, name):
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return get(capsule, name.encode())


def capsule_name(capsule):
    get = ctypes.pythonapi.PyCapsule_GetName
    get.restype = ctypes.c_char_p
    get.argtypes = [ctypes.py_object]
    return get(capsule).decode()


def test_capsules(data_dir):
    e = Engine("sqlite::memory:", "node")
    names = {
        "federation_directory_capsule": "dadur_persist::federation_directory",
        "outbound_queue_capsule": "dadur_persist::outbound_queue",
        "keyring_signer_capsule": "dadur_persist::keyring_signer",
        "runtime_handle_capsule": "dadur_persist::runtime_handle",
        "executor_capsule": "dadur_persist::executor_capsule_v1",
        "blob_storage_capsule": "dadur_persist::blob_storage",
    }
    e.close()  # capsules work on a closed engine
    for method, name in names.items():
        cap = getattr(e, method)()
        assert type(cap).__name__ == "PyCapsule" and capsule_name(cap) == name
        assert capsule_pointer(cap, name)
    for method, text in (("local_signer_capsule", "local_signer_unavailable"), ("trust_scoring_capsule", "trust_scoring_unavailable")):
        with pytest.raises(ValueError) as err:
            getattr(e, method)()
        assert err.value.args == (text,)

    cap = e.executor_capsule()
    holder = capsule_pointer(cap, "dadur_persist::executor_capsule_v1")
    executor = ctypes.cast(ctypes.c_void_p.from_address(holder).value, ctypes.POINTER(AsyncExecutor)).contents
    assert executor.data
    raw = ctypes.string_at(ctypes.cast(executor.vtable, ctypes.c_void_p), 24)
    assert raw[:8] == b"\x01\x00\x00\x00\x00\x00\x00\x00"
    assert executor.vtable.contents.spawn and executor.vtable.contents.drop


def test_local_signer_capsule_with_local_key(data_dir, tmp_path):
    seed = tmp_path / "seed"
    seed.write_bytes(bytes(range(32)))
    e = Engine("sqlite::memory:", "node", local_key_id="local", local_key_path=str(seed))
    cap = e.local_signer_capsule()
    assert capsule_name(cap) == "dadur_persist::local_signer"


# ---------------------------------------------------------------------------------------------
# Consumers and change feed


def test_consumer_registry(data_dir):
    e = Engine("sqlite::memory:", "node")
    e.register_consumer("a", ["kavrinode", "kavrigraph", "kavrinode"])
    first = json.loads(e.list_consumers())["a"]
    assert first["substrates"] == ["kavrigraph", "kavrinode"]
    assert first["registered_at"].endswith("+00:00")
    time.sleep(0.01)
    e.register_consumer("a")
    again = json.loads(e.list_consumers())["a"]
    assert again["substrates"] == [] and again["registered_at"] > first["registered_at"]
    assert list(json.loads(e.list_consumers())) == ["a"]

    e.register_consumer("x" * 256)
    with pytest.raises(ValueError, match=r"^consumer name too long \(257 bytes, max 256\)$"):
        e.register_consumer("x" * 257)
    with pytest.raises(ValueError, match=r"^consumer name too long \(258 bytes, max 256\)$"):
        e.register_consumer("é" * 86 + "")  # 172 bytes: fine
        e.register_consumer("€" * 86)
    with pytest.raises(ValueError, match="^consumer name must be non-empty$"):
        e.register_consumer("")
    with pytest.raises(ValueError) as err:
        e.register_consumer("b", ["kavrinodes"])
    assert str(err.value) == (
        'unknown substrate family "kavrinodes" — must be one of ["zuzadezuz", "zuzadezuz_secrets", '
        '"zuzadezuz_derived", "kavrigraph", "kavrinode"]'
    )
    with pytest.raises(TypeError):
        e.register_consumer("b", "kavrinode")

    for n in ("x" * 256, "é" * 86):
        assert e.deregister_consumer(n)
    assert not e.deregister_consumer("nobody")
    e.register_consumer("b", ["kavrinode"])
    e.register_consumer("a", ["kavrinode"])
    assert e.substrate_owner("kavrinode") == "a"
    assert e.substrate_owner("nothing") is None

    for i in range(62):
        e.register_consumer(f"c{i:02}")
    assert e.consumer_count == 64
    with pytest.raises(RuntimeError, match=r"^consumer registry full \(64\)"):
        e.register_consumer("one-too-many")
    e.register_consumer("c00")  # re-registering is fine

    with pytest.raises(RuntimeError) as err:
        e.close()
    assert str(err.value).startswith("close() refused — 64 consumer(s) still registered: [a, b, c00, c01")
    assert str(err.value).endswith(
        "]. Each adapter must deregister_consumer() on teardown, or pass force=True to close anyway."
    )
    assert not e.is_closed
    e.close(force=True)
    assert e.is_closed and e.consumer_count == 64
    with pytest.raises(dadur_persist.EngineClosed):
        e.register_consumer("late")
    with pytest.raises(dadur_persist.EngineClosed):
        e.deregister_consumer("a")
    with pytest.raises(RuntimeError, match="close\\(\\) refused — 64"):
        e.close()
    with pytest.raises(TypeError):
        e.close(force=1)


def test_change_feed(data_dir, capfd):
    e = Engine("sqlite::memory:", "node")
    calls = []

    def boom(substrate, event):
        calls.append(("boom", substrate, event))
        raise KeyboardInterrupt("stop")

    s0 = e.subscribe("zuzadezuz", boom)
    s1 = e.subscribe("zuzadezuz", lambda s, ev: calls.append(("ok", s, ev)))
    s2 = e.subscribe("kavrigraph", lambda s, ev: calls.append(("graph", s, ev)))
    assert (s0, s1, s2) == (0, 1, 2)
    assert e.publish_change("zuzadezuz", '{"x": 1}') == 2
    assert calls == [("boom", "zuzadezuz", '{"x": 1}'), ("ok", "zuzadezuz", '{"x": 1}')]
    assert e.publish_change("kavrinode", "{}") == 0
    with pytest.raises(ValueError, match="unknown substrate family"):
        e.publish_change("nope", "{}")
    with pytest.raises(ValueError, match="^callback must be callable$"):
        e.subscribe("kavrinode", 42)

    assert e.unsubscribe(s0) and not e.unsubscribe(s0)
    for _ in range(8):
        e.subscribe("kavrinode", print)
    assert e.list_subscriptions().startswith('{"1":"zuzadezuz","10":"kavrinode","2":"kavrigraph"')
    while e.subscription_count < 256:
        e.subscribe("kavrinode", print)
    with pytest.raises(RuntimeError, match=r"^subscription registry full \(256\)"):
        e.subscribe("kavrinode", print)
    assert e.unsubscribe(5)
    e.subscribe("kavrinode", print)
    with pytest.raises((TypeError, OverflowError)):
        e.unsubscribe(-1)

    e.close()
    with pytest.raises(dadur_persist.EngineClosed):
        e.subscribe("kavrinode", print)
    with pytest.raises(dadur_persist.EngineClosed):
        e.publish_change("kavrinode", "{}")
    assert e.unsubscribe(1)
    assert e.subscription_count == 255 and json.loads(e.list_subscriptions())["2"] == "kavrigraph"

    # A new engine starts from id 0.
    assert Engine("sqlite::memory:", "node").subscribe("kavrinode", print) == 0


def test_change_feed_warning_is_logged(data_dir):
    proc = run_child(
        """
        import dadur_persist
        e = dadur_persist.Engine("sqlite::memory:", "node")
        def bad(s, ev): raise ValueError("nope")
        e.subscribe("kavrinode", bad)
        print(e.publish_change("kavrinode", "{}"))
        """,
        {"DADUR_DATA_DIR": str(data_dir), "DADUR_LOG": "warn"},
    )
    assert proc.stdout.strip().endswith("1")
    assert "change-feed subscriber callback raised; continuing" in proc.stderr
    assert "ValueError: nope" in proc.stderr


# ---------------------------------------------------------------------------------------------
# Controls


def add_blobs(db_path, sizes):
    """Blob rows written straight into the SQLite file."""
    con = sqlite3.connect(db_path)
    cols = [r[1] for r in con.execute("PRAGMA table_info(federation_blobs)")]
    notnull = {r[1]: r for r in con.execute("PRAGMA table_info(federation_blobs)")}
    for i, size in enumerate(sizes):
        sha = f"{i:064x}"
        row = {}
        for name, info in notnull.items():
            _, _, typ, nn, default, pk = info
            if name == "sha256" or name.endswith("sha256"):
                row[name] = sha if "TEXT" in (typ or "").upper() else bytes.fromhex(sha)
            elif name == "size_bytes":
                row[name] = size
            elif nn and default is None:
                t = (typ or "").upper()
                if "INT" in t:
                    row[name] = 0
                elif "BLOB" in t:
                    row[name] = b"x"
                else:
                    row[name] = "2026-01-01T00:00:00Z" if "at" in name or "time" in name else "inline"
        if "storage_kind" in notnull:
            row["storage_kind"] = "inline"
        if "bytes_inline" in notnull:
            row["bytes_inline"] = b"x" * size
        con.execute(
            f"INSERT INTO federation_blobs ({','.join(row)}) VALUES ({','.join('?' * len(row))})", list(row.values())
        )
    con.commit()
    con.close()
    return cols


def test_controls_on_sqlite_file(data_dir, tmp_path):
    db = tmp_path / "blobs.db"
    e = Engine(f"sqlite:///{db}", "node", replication_sweeper_enabled=False)
    assert e.cache_usage_bytes() == 0
    assert e.cache_budget_bytes() == 2**64 - 1
    assert e.sweep_evictions_once() == 0
    try:
        add_blobs(str(db), [1000] * 10)
    except sqlite3.Error as err:  # the blob table's shape is the blob store's business
        pytest.skip(f"cannot write blob rows directly: {err}")
    assert e.cache_usage_bytes() == 10000

    e.set_storage_budget_bytes(100000)
    assert e.cache_budget_bytes() == 100000
    assert e.sweep_evictions_once() == 0  # under budget * utilisation
    with pytest.raises(TypeError):
        e.set_storage_budget_bytes(-1)
    with pytest.raises(TypeError):
        e.set_storage_budget_bytes(2**64)
    assert e.cache_budget_bytes() == 100000
    e.set_storage_budget_bytes(2**64 - 1)
    assert e.cache_budget_bytes() == 2**64 - 1

    e.set_trust_threshold(1.5)
    e.set_trust_threshold(-0.25)
    with pytest.raises(TypeError):
        e.set_trust_threshold("high")

    assert e.disk_pressure_state() == {
        "active": False,
        "free_bytes": 2**64 - 1,
        "tier": "normal",
        "refuses_proxy_writes": False,
        "refuses_proxy_serves": False,
        "force_evicts_proxy": False,
    }
    e.close()
    for call in (e.cache_usage_bytes, e.cache_budget_bytes, e.sweep_evictions_once, e.disk_pressure_state):
        with pytest.raises(dadur_persist.EngineClosed):
            call()
    with pytest.raises(dadur_persist.EngineClosed):
        e.set_storage_budget_bytes(5)


def test_disk_pressure_tiers_follow_statvfs(data_dir, tmp_path):
    st = os.statvfs(tmp_path)
    free = st.f_bavail * st.f_frsize
    big = free * 4  # well above what is free: crossing the threshold
    cases = [
        ({}, "normal", (False, False, False)),
        ({"warn_free_bytes": big, "crit_free_bytes": 0, "stop_free_bytes": 0, "host_at_risk_bytes": 0}, "warn", (False, False, False)),
        ({"warn_free_bytes": big, "crit_free_bytes": big, "stop_free_bytes": 0, "host_at_risk_bytes": 0}, "crit", (False, False, True)),
        ({"warn_free_bytes": big, "crit_free_bytes": big, "stop_free_bytes": big, "host_at_risk_bytes": 0}, "stop", (True, True, True)),
        ({"warn_free_bytes": big, "crit_free_bytes": big, "stop_free_bytes": big, "host_at_risk_bytes": str(big)}, "host_at_risk", (True, True, True)),
    ]
    for overrides, tier, flags in cases:
        base = {"warn_free_bytes": 0, "crit_free_bytes": 0, "stop_free_bytes": 0, "host_at_risk_bytes": 0}
        base.update(overrides)
        base["monitor_path"] = str(tmp_path)
        e = Engine("sqlite::memory:", "node", disk_pressure=base)
        state = e.disk_pressure_state()
        now = os.statvfs(tmp_path)
        assert state["active"] is True and state["tier"] == tier
        assert abs(state["free_bytes"] - now.f_bavail * now.f_frsize) < 64 * 1024 * 1024
        assert (state["refuses_proxy_writes"], state["refuses_proxy_serves"], state["force_evicts_proxy"]) == flags
        e.close()


# ---------------------------------------------------------------------------------------------
# The interpreter lock is released while an engine waits


def test_sqlite_write_lock_wait_keeps_event_loop_running(data_dir, tmp_path):
    """sweep_evictions_once through asyncio.to_thread while another process holds the write lock."""
    import asyncio

    db = tmp_path / "locked.db"
    e = Engine(f"sqlite:///{db}", "node", replication_sweeper_enabled=False)
    try:
        add_blobs(str(db), [1000] * 10)
    except sqlite3.Error as err:
        pytest.skip(f"cannot write blob rows directly: {err}")
    e.set_storage_budget_bytes(1000)
    holder = subprocess.Popen(
        [
            sys.executable,
            "-c",
            textwrap.dedent(
                f"""
                import sqlite3, time
                con = sqlite3.connect({str(db)!r}, isolation_level=None)
                con.execute("BEGIN IMMEDIATE")
                print("locked", flush=True)
                time.sleep(1.5)
                con.execute("ROLLBACK")
                """
            ),
        ],
        stdout=subprocess.PIPE,
        text=True,
    )
    assert holder.stdout.readline().strip() == "locked"

    async def main():
        ticks = 0

        async def heartbeat():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.05)
                ticks += 1

        hb = asyncio.create_task(heartbeat())
        evicted = await asyncio.to_thread(e.sweep_evictions_once)
        hb.cancel()
        return evicted, ticks

    evicted, ticks = asyncio.run(main())
    holder.wait()
    assert ticks >= 10
    assert evicted >= 1


# ---------------------------------------------------------------------------------------------
# PostgreSQL


@needs_pg
def test_postgres_two_processes_construct_at_once(data_dir):
    code = """
        import dadur_persist, os
        e = dadur_persist.Engine(os.environ["PG"], "node")
        print("usage", e.cache_usage_bytes())
        e.close()
    """
    env = dict(os.environ, PG=PG_URL, DADUR_DATA_DIR=str(data_dir))
    procs = [
        subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env, stdout=subprocess.PIPE, text=True)
        for _ in range(2)
    ]
    outs = [p.communicate(timeout=300)[0] for p in procs]
    assert all(p.returncode == 0 for p in procs)
    assert all("usage 0" in o for o in outs)


@needs_pg
def test_postgres_advisory_lock_wait_keeps_event_loop_running(data_dir):
    import asyncio

    # Migrate once so that the second construction only waits for the lock.
    Engine(PG_URL, "node").close()
    psql = subprocess.Popen(
        ["psql", PG_URL, "-v", "ON_ERROR_STOP=1", "-q"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    psql.stdin.write("SELECT pg_advisory_lock(7737595868566549362);\n\\echo locked\n")
    psql.stdin.flush()
    while psql.stdout.readline().strip() != "locked":
        pass

    async def main():
        ticks = 0

        async def heartbeat():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.05)
                ticks += 1

        hb = asyncio.create_task(heartbeat())
        fut = asyncio.create_task(asyncio.to_thread(Engine, PG_URL, "node"))
        await asyncio.sleep(1.0)
        assert not fut.done()
        waited_ticks = ticks
        psql.stdin.write("SELECT pg_advisory_unlock(7737595868566549362);\n\\q\n")
        psql.stdin.flush()
        engine = await asyncio.wait_for(fut, 60)
        hb.cancel()
        return engine, waited_ticks

    engine, ticks = asyncio.run(main())
    psql.wait()
    assert ticks >= 10
    assert engine.cache_usage_bytes() == 0
    engine.close()


@needs_pg
def test_postgres_bootstrap_failures(data_dir):
    with pytest.raises(RuntimeError, match="^migrations: migration: dedicated connect: "):
        Engine("postgresql://dadur@127.0.0.1:1/postgres", "node")
