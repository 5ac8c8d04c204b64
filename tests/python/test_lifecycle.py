"""The process around the library: fork, interpreter exit, failures on threads of ours.

Each scenario runs in a child interpreter under a time-out. Whatever it does, it must end in
success or a clear `Exception`: exit status 0, no signal, within its time-out, and the lines it
prints are what the row expects.
"""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from fakes import harness as h
from fakes.harness import chunk
from fakes.stream_wire import contract
from support import EMAIL, PASSWORD

EOD_HEADERS = ["ms_of_day", "open", "close", "date"]

# Put at the top of every scenario: a client of the fakes and a small query.
PRELUDE = textwrap.dedent(f"""
    import os, sys, threading, time
    import quorvane
    def connect():
        return quorvane.Quorvane(quorvane.Credentials({EMAIL!r}, {PASSWORD!r}),
                                 quorvane.Config.dev())
    def small(c):
        return len(c.stock_history_eod("AAPL", "20240102", "20240103"))
    def outcome(call):
        try:
            return str(call())
        except Exception as e:
            return f"{{type(e).__name__}}: {{e}}"
""")


def scenario(name, code, expected, *, timeout=60, env=None, rows=3, repeat=1, stream=()):
    """A row: `code` runs after PRELUDE; `expected` is the list of lines it must print (or a
    function of that list that returns True). `rows`: rows of the scripted small reply; `repeat`:
    runs, for what fails only in some; `stream`: what the streaming fake sends after the login."""
    return pytest.param(code, expected, timeout, env or {}, rows, repeat, stream, id=name,
                        marks=[pytest.mark.timeout(timeout * repeat + 30)])


SCENARIOS = [
    scenario("fork then exit at once, the parent's next query works", """
        c = connect()
        small(c)
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        print(status, small(c))
    """, ["0 3"]),
    scenario("a failure on the stream's I/O thread ends the stream as lost", """
        c = connect()
        c.start_streaming()
        events = []
        while not events or events[-1]["kind"] != "disconnected":
            event = c.next_event(20000)
            if event is None:
                break
            events.append(event)
        print([e["kind"] for e in events], events[-1]["detail"])
        print(outcome(lambda: c.subscribe_quotes("AAPL")))
        c.stop_streaming()
        print(small(c))
    """, ["['login_success', 'disconnected'] Unspecified",
          "RuntimeError: WQTR connection error: not authenticated", "3"],
        env={"QUORVANE_FAIL_ALLOC_IN": "wqtr-io"}, stream=[h.assign(7, contract("AAPL"))]),
]


@pytest.mark.parametrize("code,expected,timeout,env,rows,repeat,stream", SCENARIOS)
def test_lifecycle(fakes, code, expected, timeout, env, rows, repeat, stream):
    fakes.kplx.script("GetStockHistoryEod",
                      [chunk(EOD_HEADERS, [[57600000, 1, 2, 20240102]] * rows)])
    fakes.wqtr.script(then=stream)
    for _ in range(repeat):
        try:
            done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
                                  capture_output=True, text=True, timeout=timeout,
                                  env=dict(os.environ, **env))
        except subprocess.TimeoutExpired as e:
            pytest.fail(f"hung past {timeout} s; output so far: {e.stdout!r} {e.stderr!r}")
        assert done.returncode >= 0, \
            f"ended by {signal.Signals(-done.returncode).name}: {done.stderr[-2000:]}"
        assert done.returncode == 0, done.stderr[-2000:]
        lines = done.stdout.splitlines()
        if callable(expected):
            assert expected(lines), (lines, done.stderr[-2000:])
        else:
            assert lines == expected, done.stderr[-2000:]
