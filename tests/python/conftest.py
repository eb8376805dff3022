import importlib
import os
import pathlib
import sys

import pytest

_DEFAULT_EXT_DIR = pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tests"


@pytest.fixture(scope="session")
def test_ext():
    """The binding-layer test extension built by scripts/test (make test)."""
    directory = os.environ.get("ORRIMUND_TEST_MODULE_DIR", str(_DEFAULT_EXT_DIR))
    if directory not in sys.path:
        sys.path.insert(0, directory)
    try:
        return importlib.import_module("orrimund_test_ext")
    except ImportError as error:
        pytest.fail(f"orrimund_test_ext is not built in {directory} (run make test): {error}")
