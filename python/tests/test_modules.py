"""The four extension modules import, carry their versions and share one core."""
import importlib
import os
import shutil
import subprocess
import sys

import pytest


def test_versions():
    import dadur_edge
    import dadur_persist

    assert dadur_persist.__version__ == "10.0.0"
    assert dadur_edge.__version__ == "7.0.0"


def test_server_child_modules_are_the_library_modules():
    import dadur_edge
    import dadur_persist
    import dadur_server

    assert dadur_server.persist is dadur_persist
    assert dadur_server.edge is dadur_edge
    assert importlib.import_module("dadur_server.persist") is dadur_persist
    assert importlib.import_module("dadur_server.edge") is dadur_edge


def test_duzi_core_imports():
    import dadur_duzi_core

    assert dadur_duzi_core.__doc__


def _other_python():
    """The image's default python3, when it is not the one running this suite."""
    for candidate in ("python3", "/root/.pyenv/shims/python3"):
        path = shutil.which(candidate)
        if path and os.path.realpath(path) != os.path.realpath(sys.executable):
            return path
    return None


def test_modules_import_under_the_default_python_too():
    other = _other_python()
    if other is None:
        pytest.skip("no second Python 3.11 on this machine")
    out = subprocess.run(
        [other, "-c", "import dadur_server, dadur_persist; print(dadur_persist.__version__, dadur_server.edge.__version__)"],
        capture_output=True,
        text=True,
        env=dict(os.environ),
        check=True,
    )
    assert out.stdout.split() == ["10.0.0", "7.0.0"]
