"""The examples run to the end and print what they promise."""

import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


@pytest.mark.parametrize("script, expected", [
    ("quickstart.py", ["same hits after reloading: True"]),
    ("graph_demo.py", ["papers within two citations of 'tidal_power'",
                       "confined to the papers within two citations"]),
])
def test_example_runs(script, expected):
    result = subprocess.run([sys.executable, str(EXAMPLES / script)], cwd=EXAMPLES,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    for text in expected:
        assert text in result.stdout
