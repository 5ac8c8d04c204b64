"""The example programs run as the README says, against the fakes' demo data, to the end.

Each runs as `python -m fakes -- python examples/<name>.py` (fakes of its own, in a child
process): the README's command for a user's program.
"""
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# Example -> lines its output must hold, leading blanks aside (what the demo data gives).
EXPECTED = {
    "quickstart.py": [
        "stock_history_eod('AAPL', '20240102', '20240104'): 3 rows",
        "iv =  0.165466",
    ],
    "queries.py": [
        "closes: {20240102: 185.64, 20240103: 184.25, 20240104: 181.91}",
        "symbols: ['AAPL', 'MSFT', 'NVDA']",
        "20240102: no data",
        "2024-01-04: not asked (invalid date '2024-01-04': expected YYYYMMDD format (8 digits))",
    ],
    "streaming.py": [
        "request 1: Subscribed",
        "AAPL STOCK: bid 185.63 ask 185.65",
        "AAPL STOCK: 100 at 185.66",
        "streaming: False",
    ],
}


def test_every_example_is_run_here():
    assert sorted(p.name for p in (ROOT / "examples").glob("*.py")) == sorted(EXPECTED)


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_example_runs_against_the_fakes(name):
    env = dict(os.environ, PYTHONPATH=str(ROOT / "tests"))
    done = subprocess.run([sys.executable, "-m", "fakes", "--", sys.executable,
                           str(ROOT / "examples" / name)],
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = [line.strip() for line in done.stdout.splitlines()]
    missing = [line for line in EXPECTED[name] if line not in lines]
    assert not missing, f"not in the output of {name}: {missing}\n{done.stdout}"
