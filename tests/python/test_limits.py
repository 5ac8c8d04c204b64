"""Queries under the process's resource limits: a limit on the user's threads (RLIMIT_NPROC) and
on the address space (RLIMIT_AS, `ulimit -v`).

Each row runs in a child interpreter under a time-out, the limit set in the child. Queries must
work at the levels the build before the decode pool managed, or fail with a clear `Exception`:
never a signal, a hang or a BaseException. The thread limit binds only users other than root: a
child of a root run gives itself a user id of its own before setting it (it imports what it needs
first, the interpreter's files being root's), so that no other process counts against it.
"""
import os
import signal
import subprocess
import sys
import tempfile
import textwrap

import pytest

from fakes.harness import chunk
from support import EMAIL, PASSWORD

EOD_HEADERS = ["ms_of_day", "open", "close", "date"]
TRADE_HEADERS = ["ms_of_day", "sequence", "size", "price", "date"]
TRADE_ROWS = 5 * 10_000

CHILD = textwrap.dedent(f"""
    import os, resource, sys
    import quorvane
    kind, level, steps = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(",")
    if kind == "threads":
        import numpy, pandas, pandas.api.internals  # read while the files can be read
    def connect():
        return quorvane.Quorvane(quorvane.Credentials({EMAIL!r}, {PASSWORD!r}),
                                 quorvane.Config.dev())
    def outcome(call):
        try:
            result = call()
            return str(len(result)) if result is not None else "ok"
        except Exception as e:
            print(e, file=sys.stderr)
            return type(e).__name__
    if kind == "address space":
        resource.setrlimit(resource.RLIMIT_AS, (level << 20, level << 20))
    c = connect()
    if kind == "threads":
        if os.getuid() == 0:
            uid = int(sys.argv[4])
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
        resource.setrlimit(resource.RLIMIT_NPROC, (level, level))
    run = {{
        "small": lambda: c.stock_history_eod("AAPL", "20240102", "20240103"),
        "trades": lambda: c.stock_history_trade("AAPL", "20240102"),
        "trades_df": lambda: c.stock_history_trade_df("AAPL", "20240102"),
        "stream": lambda: c.start_streaming(),
    }}
    for step in steps:
        print(step, outcome(run[step]), flush=True)
""")

ALL_ROWS = str(TRADE_ROWS)


def limit(kind, level, steps, expected, *, timeout=60):
    """A row: under `kind` at `level` (threads, or MiB of address space), `steps` run in order;
    `expected[i]` is the set of outcomes step i may have (a length, "ok" or an exception's class
    name)."""
    return pytest.param(kind, level, steps, expected, timeout, id=f"{kind} {level}",
                        marks=[pytest.mark.timeout(timeout + 30)])


QUERIES = ["small", "trades", "trades_df", "small"]
WORK = [{"3"}, {ALL_ROWS}, {ALL_ROWS}, {"3"}]

LIMITS = [
    # The client's own threads (gRPC's) leave few: queries run with what the pool can start
    # (down to none); the stream needs more threads than are left.
    limit("threads", 14, QUERIES + ["stream"], WORK + [{"ok", "RuntimeError"}]),
    limit("threads", 21, QUERIES + ["stream"], WORK + [{"ok"}]),
    # Fewer than gRPC itself wants: it cannot start some of its threads, and destroying its channel
    # would then wait for them for good; at the interpreter's exit the channel is left to the
    # process's end, so the child still exits.
    limit("threads", 10, QUERIES + ["stream"], WORK + [{"ok", "RuntimeError"}]),
    limit("threads", 6, QUERIES + ["stream"], WORK + [{"ok", "RuntimeError"}]),
    # Whether the 50 000 rows fit depends on what the allocator has reserved by then: they fit, or
    # their decoding runs out of memory. Lower, gRPC's own threads no longer fit (it hangs at
    # exit when it could not start one). DataFrames need pandas imported under the limit: left out.
    limit("address space", 700, ["small", "trades", "small"],
          [{"3"}, {ALL_ROWS, "MemoryError", "RuntimeError"}, {"3"}]),
    limit("address space", 1000, ["small", "trades", "small"], [{"3"}, {ALL_ROWS}, {"3"}]),
]


@pytest.fixture
def world_readable_ca():
    """The fakes' CA bundle where a child of another user can read it (pytest's own temporary
    directories are root's alone)."""
    with tempfile.NamedTemporaryFile(suffix=".pem") as f:
        f.write(open(os.environ["SSL_CERT_FILE"], "rb").read())
        f.flush()
        os.chmod(f.name, 0o644)
        yield f.name


@pytest.mark.parametrize("kind,level,steps,expected,timeout", LIMITS)
def test_limits(fakes, world_readable_ca, kind, level, steps, expected, timeout):
    if kind == "threads" and os.getuid() != 0:
        pytest.skip("the thread limit counts every process of this user: needs a user of its own")
    fakes.kplx.script("GetStockHistoryEod", [chunk(EOD_HEADERS, [[57600000, 1, 2, 20240102]] * 3)])
    fakes.wqtr.script()
    per_chunk = TRADE_ROWS // 5
    fakes.kplx.script("GetStockHistoryTrade", [
        chunk(TRADE_HEADERS if k == 0 else (),
              [[i, i, 1, 100, 20240102] for i in range(k * per_chunk, (k + 1) * per_chunk)])
        for k in range(5)])
    uid = 0x7e000000 + os.getpid() % 0x10000
    env = dict(os.environ, SSL_CERT_FILE=world_readable_ca, OPENBLAS_NUM_THREADS="1")
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, kind, str(level), ",".join(steps),
                               str(uid)], capture_output=True, text=True, timeout=timeout, env=env,
                              cwd="/")
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"hung past {timeout} s; output so far: {e.stdout!r} {e.stderr!r}")
    assert done.returncode >= 0, \
        f"ended by {signal.Signals(-done.returncode).name}: {done.stderr[-2000:]}"
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = [line.split(" ", 1) for line in done.stdout.splitlines()]
    assert [step for step, _ in outcomes] == steps, done.stderr[-2000:]
    for (step, got), allowed in zip(outcomes, expected):
        assert got in allowed, (step, got, done.stderr[-2000:])
