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


PERSIST_CLASSES = [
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


def test_server_child_modules_hold_the_library_classes():
    import dadur_edge
    import dadur_persist
    import dadur_server

    persist = importlib.import_module("dadur_server.persist")
    edge = importlib.import_module("dadur_server.edge")
    assert persist is dadur_server.persist and edge is dadur_server.edge
    assert persist is not dadur_persist and edge is not dadur_edge
    assert persist.__name__ == "persist" and edge.__name__ == "edge"
    public = sorted(n for n in vars(persist) if not n.startswith("_"))
    assert public == sorted(PERSIST_CLASSES + ["Engine"])
    assert persist.Engine is dadur_persist.Engine
    for name in PERSIST_CLASSES:
        assert getattr(persist, name) is getattr(dadur_persist, name)
        assert getattr(dadur_server, name) is getattr(dadur_persist, name)
    assert [n for n in vars(edge) if not n.startswith("_")] == []


def test_persist_module_surface():
    import dadur_persist

    assert dadur_persist.SUPPORTED_SCHEMA_VERSIONS == ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"]
    for name in PERSIST_CLASSES:
        cls = getattr(dadur_persist, name)
        assert cls.__module__ == "dadur_persist" and cls.__qualname__ == name
        assert cls.__doc__ is None
        expected_base = Exception if name in ("PersistError", "RariRodivAdude") else dadur_persist.PersistError
        assert cls.__bases__ == (expected_base,)
    assert not issubclass(dadur_persist.RariRodivAdude, dadur_persist.PersistError)
    with pytest.raises(dadur_persist.PersistError) as info:
        raise dadur_persist.NotFound("gone")
    assert info.value.args == ("gone",)
    for name in ("ScoringFactorStream", "ReconsiderDosGuard"):
        assert getattr(dadur_persist, name).__module__ == "dadur_persist"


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
        [other, "-c", "import dadur_server, dadur_persist; import dadur_edge; print(dadur_persist.__version__, dadur_edge.__version__)"],
        capture_output=True,
        text=True,
        env=dict(os.environ),
        check=True,
    )
    assert out.stdout.split() == ["10.0.0", "7.0.0"]
