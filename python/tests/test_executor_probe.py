"""The executor capsule as another extension module uses it: `dadur_executor_probe`, a test module
built apart from the persistence module (no shared core, globals of its own), receives the
capsule from Python and spawns tasks through its function table onto the engine's runtime,
while the engine is open, after `close()` and after the `Engine` object is gone; the runtime's
threads end when the last capsule goes.

The scenario runs in a child interpreter: the engine is process-wide and the thread checks read
the child's own /proc/self/task."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import dadur_persist

PROBE_DIR = os.path.join(os.path.dirname(os.path.abspath(dadur_persist.__file__)), "test_modules")

SCENARIO = """
import gc, json, os, sys, threading, time
import dadur_persist
sys.path.insert(0, PROBE_DIR)
import dadur_executor_probe as probe

def threads():
    return {int(t) for t in os.listdir("/proc/self/task")}

out = {"main": threading.get_native_id()}
e = dadur_persist.Engine("sqlite:///" + DB, "node", replication_sweeper_enabled=False)
cap = e.executor_capsule()
runs = {}
probe.spawn(cap, 8)
runs["open"] = probe.wait(8, 30)
e.close()
probe.spawn(cap, 8)
runs["closed"] = probe.wait(8, 30)
try:
    probe.spawn(e.runtime_handle_capsule(), 1)
except ValueError as err:
    out["other_capsule"] = str(err)
del e
gc.collect()
probe.spawn(cap, 8, delay_ms=5)
runs["gone"] = probe.wait(8, 30)
out["alive_holding"] = sorted(threads())
ran_on = set().union(*runs.values())
del cap
gc.collect()
deadline = time.monotonic() + 30
while ran_on & threads() and time.monotonic() < deadline:
    time.sleep(0.05)
out["alive_after"] = sorted(threads())
out["runs"] = runs
print(json.dumps(out))
"""


def test_probe_module_spawns_through_the_executor_table(tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    env = dict(os.environ, DADUR_DATA_DIR=str(data))
    code = f"PROBE_DIR = {PROBE_DIR!r}\nDB = {str(tmp_path / 'engine.db')!r}\n" + textwrap.dedent(SCENARIO)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=180)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])

    holding = set(out["alive_holding"])
    for phase in ("open", "closed", "gone"):
        ran = out["runs"][phase]
        assert len(ran) == 8, phase
        # On the engine's runtime: threads of this process other than the caller's.
        assert out["main"] not in ran, phase
        assert set(ran) <= holding, phase
    # The probe reads the capsule by its name: another engine capsule is refused.
    assert "incorrect name" in out["other_capsule"]
    # The last capsule gone, the runtime's threads have ended.
    ran_on = set().union(*map(set, out["runs"].values()))
    assert not ran_on & set(out["alive_after"])
    assert out["main"] in out["alive_after"]


def test_probe_module_is_built_apart():
    sys.path.insert(0, PROBE_DIR)
    try:
        import dadur_executor_probe as probe
    finally:
        sys.path.remove(PROBE_DIR)
    # Its own shared object, not linked against the persistence module's shared core.
    maps = subprocess.run(["ldd", probe.__file__], capture_output=True, text=True, check=True).stdout
    assert "dadur_pycore" not in maps
    with pytest.raises(ValueError, match="invalid PyCapsule"):
        probe.spawn("not a capsule", 1)
