"""`scripts/run` as a user calls it: which home folder it hands the node and which folder it
creates. The script runs from a copy of the tree whose set-up and build steps do nothing and
whose `dadur_server` only reports the command line it was given."""
import json
import os
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "run"

STUB_SERVER = """
import json, os, sys
def main():
    with open(os.environ["RUN_SCRIPT_REPORT"], "w") as f:
        json.dump(sys.argv, f)
    return 0
"""


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    (root / "scripts").mkdir(parents=True)
    shutil.copy(SCRIPT, root / "scripts" / "run")
    for step in ("setup", "build"):
        p = root / "scripts" / step
        p.write_text("#!/bin/sh\nexit 0\n")
        p.chmod(p.stat().st_mode | stat.S_IXUSR)
    modules = root / "build" / "python"
    modules.mkdir(parents=True)
    for name in ("dadur_duzi_core", "dadur_edge", "dadur_persist"):
        (modules / (name + ".py")).write_text("")
    (modules / "dadur_server.py").write_text(STUB_SERVER)
    return root


def run(root, args, home_env=None):
    env = {k: v for k, v in os.environ.items() if k not in ("DADUR_HOME_DIR", "DADUR_BUILD_DIR")}
    env["RUN_SCRIPT_REPORT"] = str(root / "argv.json")
    if home_env is not None:
        env["DADUR_HOME_DIR"] = home_env
    r = subprocess.run([str(root / "scripts" / "run")] + args, cwd=root, env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    return json.loads((root / "argv.json").read_text())


def test_default_home_is_created_and_passed(tree):
    assert run(tree, []) == ["dadur_server", "--home", str(tree / ".home")]
    assert (tree / ".home").is_dir()


@pytest.mark.parametrize("form", ["separate", "joined"])
def test_a_given_home_is_the_only_folder_created(tree, form):
    home = tree / "elsewhere" / "home"
    args = ["--home", str(home)] if form == "separate" else ["--home=" + str(home)]
    assert run(tree, args + ["--key-id", "k"]) == ["dadur_server"] + args + ["--key-id", "k"]
    assert home.is_dir()
    assert not (tree / ".home").exists()


def test_home_from_the_environment(tree):
    home = tree / "from-env"
    assert run(tree, ["--key-id", "k"], home_env=str(home)) == ["dadur_server", "--home", str(home), "--key-id", "k"]
    assert home.is_dir()
    assert not (tree / ".home").exists()


def test_trace_import_gets_no_home(tree):
    assert run(tree, ["import-traces", "dump"]) == ["dadur_server", "import-traces", "dump"]
    assert not (tree / ".home").exists()
