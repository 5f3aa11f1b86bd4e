"""Fixtures shared by the engine suites."""

import os
import subprocess
import uuid

import pytest

import dadur_persist

PG_URL = os.environ.get("DADUR_TEST_PG_URL")


@pytest.fixture(params=["sqlite"] + (["postgres"] if PG_URL else []))
def dsn(request, tmp_path, monkeypatch):
    """The dialect fixture: an SQLite file, then (with a server) a fresh PostgreSQL database."""
    data = tmp_path / "data"
    data.mkdir()
    monkeypatch.setenv("DADUR_DATA_DIR", str(data))
    dadur_persist.reset_engine()
    if request.param == "sqlite":
        yield "sqlite:///" + str(tmp_path / "engine.db")
    else:
        name = "t_" + uuid.uuid4().hex[:12]
        subprocess.run(["psql", PG_URL, "-q", "-c", f"CREATE DATABASE {name}"], check=True)
        base, _, _ = PG_URL.rpartition("/")
        yield f"{base}/{name}"
        dadur_persist.reset_engine()
        subprocess.run(["psql", PG_URL, "-q", "-c", f"DROP DATABASE IF EXISTS {name} WITH (FORCE)"], check=False)
    dadur_persist.reset_engine()
