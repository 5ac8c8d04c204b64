"""The client under the process's resource limits: a limit on the user's threads (RLIMIT_NPROC),
on the address space (RLIMIT_AS, `ulimit -v`) and on open descriptors (RLIMIT_NOFILE).

Each row runs in a child interpreter under a time-out, the limit set in the child. Queries,
clients made and released, and connects to a server that is down must end in success or a clear
`Exception`: never a signal, a hang, a frozen interpreter or a BaseException. The thread limit binds
only users other than root: a child of a root run gives itself a user id of its own before setting
it (it imports what it needs first, the interpreter's files being root's), so that no other
process counts against it.
"""
import os
import signal
import subprocess
import sys
import tempfile
import textwrap

import pytest

from fakes.harness import chunk
from support import EMAIL, HELD_RELEASES, PASSWORD

EOD_HEADERS = ["ms_of_day", "open", "close", "date"]
TRADE_HEADERS = ["ms_of_day", "sequence", "size", "price", "date"]
TRADE_CHUNKS = 4
TRADE_ROWS = TRADE_CHUNKS * 10_000

# The start of every child below: what it needs, imported first (the interpreter's files are
# root's, and a child may change its user); its steps (argv[1], comma-separated), the address where
# nothing listens (argv[2]), its own arguments after them. A second thread ticks all along and
# lets go every release, which is held until it does (HELD_RELEASES).
START = textwrap.dedent("""
    import ctypes, gc, os, resource, signal, sys, threading, time
    import quorvane
    steps, down_host, args = sys.argv[1].split(","), sys.argv[2], sys.argv[3:]
    if any(step.endswith("_df") for step in steps):
        import numpy, pandas, pandas.api.internals
""") + HELD_RELEASES

# The steps every child knows, and `run_steps(**more)`, which runs `steps` in order (with those of
# the child's own), each printing "<step> <outcome>": a length, "ok", or an exception's
# "<class>: <text>". "alive" says whether the ticks went on since the step before and every
# release so far was let go by the other thread, which it can only while the release leaves the
# interpreter free ("frozen" or "held" if not). "down" makes a client of a historical server that
# is down.
STEPS = textwrap.dedent(f"""
    def connect():
        return quorvane.Quorvane(quorvane.Credentials({EMAIL!r}, {PASSWORD!r}),
                                 quorvane.Config.dev())
    client = [None]
    releases = [0]
    def make():
        client[0] = connect()
    def release():
        next_release()
        releases[0] += client[0] is not None
        client[0] = None
        gc.collect()
    def local():
        next_release()
        releases[0] += 1
        c = connect()
        return c.stock_history_eod("AAPL", "20240102", "20240103")
    def down():
        up_host, os.environ["QUORVANE_KPLX_HOST"] = os.environ["QUORVANE_KPLX_HOST"], down_host
        try:
            connect()
        finally:
            os.environ["QUORVANE_KPLX_HOST"] = up_host
    seen = [0]
    def alive():
        end = time.monotonic() + 30
        while ticks[0] == seen[0] and time.monotonic() < end:
            time.sleep(0.01)
        moved, seen[0] = ticks[0] > seen[0], ticks[0]
        return "frozen" if not moved else "held" if released[0] != releases[0] else None
    run = {{
        "connect": make,
        "small": lambda: client[0].stock_history_eod("AAPL", "20240102", "20240103"),
        "trades": lambda: client[0].stock_history_trade("AAPL", "20240102"),
        "trades_df": lambda: client[0].stock_history_trade_df("AAPL", "20240102"),
        "stream": lambda: client[0].start_streaming(),
        "release": release,
        "local": local,
        "down": down,
        "alive": alive,
    }}
    def run_steps(**more):
        run.update(more)
        for step in steps:
            try:
                result = run[step]()
                got = result if isinstance(result, str) else \\
                    str(len(result)) if result is not None else "ok"
            except Exception as e:
                print(step, e, file=sys.stderr)
                got = f"{{type(e).__name__}}: {{e}}"
            print(step, got, flush=True)
""")

# Under a limit (argv: kind, level, user id) that the step "limit" sets.
CHILD = START + textwrap.dedent("""
    kind, level, uid = args[0], int(args[1]), int(args[2])
    def set_limit():
        if kind == "address space":
            resource.setrlimit(resource.RLIMIT_AS, (level << 20, level << 20))
            return
        if os.getuid() == 0:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
        resource.setrlimit(resource.RLIMIT_NPROC, (level, level))
""") + STEPS + "run_steps(limit=set_limit)\n"


def check_outcomes(lines, stderr, steps, expected):
    """Each step printed, in order, an outcome that `expected` allows for it: the outcome itself,
    or for an exception, its class alone."""
    outcomes = [line.split(" ", 1) for line in lines]
    assert [step for step, _ in outcomes] == steps, stderr[-2000:]
    for (step, got), allowed in zip(outcomes, expected):
        assert got in allowed or got.split(":", 1)[0] in allowed, (step, got, stderr[-2000:])


ALL_ROWS = str(TRADE_ROWS)
# What a client says when the historical server is down, with or without a limit.
DOWN = "RuntimeError: gRPC transport error: failed to connect (channel state TRANSIENT_FAILURE)"
# Under a thread limit that leaves gRPC too few threads to start with, the connect fails at once
# and gRPC is left unstarted, for a later client to start once threads are free.
NO_THREADS = ("RuntimeError: gRPC transport error: gRPC cannot start its threads: "
              "Resource temporarily unavailable (os error 11)")


def limit(kind, level, steps, expected, *, timeout=60, repeat=1, name=""):
    """A row: under `kind` at `level` (threads, or MiB of address space), `steps` run in order
    (the limit is set by the step "limit"); `expected[i]` is the set of outcomes step i may have.
    `repeat`: runs, for what fails only in some."""
    return pytest.param(kind, level, steps, expected, timeout, repeat,
                        id=f"{kind} {level}{' ' + name if name else ''}",
                        marks=[pytest.mark.timeout(timeout * repeat + 30)])


QUERIES = ["small", "trades", "trades_df", "small"]
WORK = [{"3"}, {ALL_ROWS}, {ALL_ROWS}, {"3"}]
# A client made before the limit, used, released (dropped, then one local to a function) while a
# second thread runs; then a connect to a server that is down, and a client made after it.
RELEASE = ["small", "release", "alive", "local", "alive", "down", "connect", "small"]
RELEASED = [{"3"}, {"ok"}, {"ok"}, {"3"}, {"ok"}, {DOWN}, {"ok"}, {"3"}]
# The 40 000-row query and the stream.
BIG = ["connect", "trades", "trades", "stream", "trades"]
BIG_DONE = [{"ok"}, {ALL_ROWS}, {ALL_ROWS}, {"ok"}, {ALL_ROWS}]
BIG_OR_CLEAR = [{"ok", "RuntimeError"}] + \
    [{ALL_ROWS, "MemoryError", "RuntimeError"}] * 2 + [{"ok", "MemoryError", "RuntimeError"}] + \
    [{ALL_ROWS, "MemoryError", "RuntimeError"}]

LIMITS = [
    # The client's own threads (gRPC's) leave few: queries run with what the pool can start
    # (down to none); the stream needs more threads than are left.
    limit("threads", 14, ["connect", "limit"] + QUERIES + ["stream"],
          [{"ok"}, {"ok"}] + WORK + [{"ok", "RuntimeError"}]),
    limit("threads", 21, ["connect", "limit"] + QUERIES + ["stream"],
          [{"ok"}, {"ok"}] + WORK + [{"ok"}]),
    # Fewer than gRPC itself wants: it cannot start some of its threads, and shutting gRPC down
    # would wait for them for good: gRPC stays started, so releasing a client returns at once.
    limit("threads", 10, ["connect", "limit"] + QUERIES + ["stream"],
          [{"ok"}, {"ok"}] + WORK + [{"ok", "RuntimeError"}]),
    limit("threads", 6, ["connect", "limit"] + QUERIES + ["stream"],
          [{"ok"}, {"ok"}] + WORK + [{"ok", "RuntimeError"}]),
    *[limit("threads", n, ["connect", "limit"] + RELEASE, [{"ok"}, {"ok"}] + RELEASED,
            name="release") for n in (2, 4, 8, 12)],
    # No client before the limit: the first connects under it. With the interpreter's two threads
    # at a limit of 2, gRPC cannot start.
    *[limit("threads", n, ["limit", "down", "connect", "small"],
            [{"ok"}, {DOWN}, {"ok"}, {"3"}], name="connect") for n in (6, 10)],
    limit("threads", 2, ["limit", "down"], [{"ok"}, {NO_THREADS}], name="connect"),
    # The library bounds the malloc arenas under an address-space limit, so what threads reserve
    # leaves the rest to the queries: from 450 MiB up everything works, every time.
    *[limit("address space", n, ["limit"] + BIG, [{"ok"}] + BIG_DONE, repeat=2)
      for n in (450, 550, 620, 700)],
    limit("address space", 1000, ["limit", "connect", "small", "trades", "small"],
          [{"ok"}, {"ok"}, {"3"}, {ALL_ROWS}, {"3"}]),
    # Lower, a step may run out of memory: a clear error, and the next goes on.
    *[limit("address space", n, ["limit"] + BIG, [{"ok"}] + BIG_OR_CLEAR, name="low")
      for n in (200, 300, 400)],
    *[limit("address space", n, ["limit", "connect"] + RELEASE,
            [{"ok"}, {"ok"}, {"3", "MemoryError"}, {"ok"}, {"ok"}, {"3", "MemoryError"}, {"ok"},
             {DOWN}, {"ok"}, {"3", "MemoryError"}], name="release")
      for n in (200, 300, 450, 620, 1000)],
    *[limit("address space", n, ["limit", "down", "connect", "small"],
            [{"ok"}, {DOWN}, {"ok"}, {"3"}], name="connect") for n in (550, 620)],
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


def run_child(code, args, timeout, env):
    """The child's stdout lines, once it exited 0 within `timeout`."""
    try:
        done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                              timeout=timeout, env=env, cwd="/")
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"hung past {timeout} s; output so far: {e.stdout!r} {e.stderr!r}")
    assert done.returncode >= 0, \
        f"ended by {signal.Signals(-done.returncode).name}: {done.stderr[-2000:]}"
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.splitlines(), done.stderr


@pytest.mark.parametrize("kind,level,steps,expected,timeout,repeat", LIMITS)
def test_limits(fakes, world_readable_ca, kind, level, steps, expected, timeout, repeat):
    if kind == "threads" and os.getuid() != 0:
        pytest.skip("the thread limit counts every process of this user: needs a user of its own")
    fakes.kplx.script("GetStockHistoryEod", [chunk(EOD_HEADERS, [[57600000, 1, 2, 20240102]] * 3)])
    fakes.wqtr.script()
    fakes.kplx.script("GetStockHistoryTrade", [
        chunk(TRADE_HEADERS if k == 0 else (),
              [[i, i, 1, 100, 20240102] for i in range(k * 10_000, (k + 1) * 10_000)])
        for k in range(TRADE_CHUNKS)])
    uid = 0x7e000000 + os.getpid() % 0x10000
    env = dict(os.environ, SSL_CERT_FILE=world_readable_ca, OPENBLAS_NUM_THREADS="1")
    # The streaming fake's second address: nothing listens there.
    down_host = os.environ["QUORVANE_WQTR_HOST_B"]
    for _ in range(repeat):
        lines, stderr = run_child(CHILD, [",".join(steps), down_host, kind, str(level), str(uid)],
                                  timeout, env)
        check_outcomes(lines, stderr, steps, expected)


# A thread limit the library's own count cannot judge: another process of the same user holds
# every thread the limit (512) allows but `left`, so gRPC gets some of its threads and is refused
# others, which a shutdown would wait for in vain. Steps as in STEPS; "shrink" has the filler free
# four more (room for a client's end to start), "gone" ends it. With QUORVANE_MISJUDGE_LIMITS the
# library's guess says nothing was refused, as wherever it cannot see the cause: releasing must
# return all the same, and a client made once the filler is gone must connect.
FILLED = START + textwrap.dedent("""
    uid, left = int(args[0]), int(args[1])
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)
    resource.setrlimit(resource.RLIMIT_NPROC, (512, 512))
    def threads_now():
        for line in open("/proc/self/status"):
            if line.startswith("Threads:"):
                return int(line.split()[1])
    def fill():
        signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1, signal.SIGTERM])
        ready, told = os.pipe()
        parent = os.getpid()
        pid = os.fork()
        if pid:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGUSR1, signal.SIGTERM])
            os.read(ready, 1)
            return pid, ready
        ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: ends with the test
        if os.getppid() != parent:
            os._exit(0)
        threading.stack_size(64 << 10)
        holders = []
        while True:
            gate = threading.Event()
            holder = threading.Thread(target=gate.wait, daemon=True)
            try:
                holder.start()
            except RuntimeError:
                break
            holders.append((gate, holder))
        def free(n):
            target = threads_now() - n
            for gate, holder in holders[:n]:
                gate.set()
                holder.join()
            del holders[:n]
            while threads_now() > target:  # until the kernel has reaped them
                time.sleep(0.001)
            os.write(told, b"+")
        free(left)
        while signal.sigwait([signal.SIGUSR1, signal.SIGTERM]) == signal.SIGUSR1:
            free(4)
        os._exit(0)
    filler, ready = fill()
    def shrink():
        os.kill(filler, signal.SIGUSR1)
        os.read(ready, 1)
    def gone():
        os.kill(filler, signal.SIGTERM)
        os.waitpid(filler, 0)
""") + STEPS + "run_steps(shrink=shrink, gone=gone)\n"

FILLED_USED = ["connect", "small", "down", "shrink", "release", "alive", "gone", "connect", "small",
               "release", "alive"]
FILLED_USED_DONE = [{"ok"}, {"3"}, {DOWN}, {"ok"}, {"ok"}, {"ok"}, {"ok"}, {"ok"}, {"3"}, {"ok"},
                    {"ok"}]


@pytest.mark.parametrize("left,steps,expected", [
    # Too few for gRPC to start: the connect fails at once, and gRPC is started by the client
    # made once the filler is gone.
    pytest.param(2, ["connect", "gone", "connect", "small", "release", "alive"],
                 [{NO_THREADS}, {"ok"}, {"ok"}, {"3"}, {"ok"}, {"ok"}], id="left 2"),
    *[pytest.param(left, FILLED_USED, FILLED_USED_DONE, id=f"left {left}") for left in (6, 10, 20)],
])
@pytest.mark.parametrize("misjudged", [False, True], ids=["judged", "misjudged"])
@pytest.mark.timeout(90)
def test_release_while_another_process_of_the_user_holds_the_threads(
        fakes, world_readable_ca, left, steps, expected, misjudged):
    if os.getuid() != 0:
        pytest.skip("the thread limit counts every process of this user: needs a user of its own")
    fakes.kplx.script("GetStockHistoryEod", [chunk(EOD_HEADERS, [[57600000, 1, 2, 20240102]] * 3)])
    env = dict(os.environ, SSL_CERT_FILE=world_readable_ca)
    if misjudged:
        env["QUORVANE_MISJUDGE_LIMITS"] = "1"
    uid = 0x7e000000 + os.getpid() % 0x10000
    lines, stderr = run_child(FILLED, [",".join(steps), os.environ["QUORVANE_WQTR_HOST_B"],
                                       str(uid), str(left)], 60, env)
    check_outcomes(lines, stderr, steps, expected)


# The host's own threads and malloc's arenas: under an address-space limit (MiB) the library caps
# the arenas only where the limit is tight, and never past a bound the user chose. Prints how many
# arenas there are with 16 of the host's threads alive after they allocated, past a query.
ARENAS = textwrap.dedent(f"""
    import ctypes, resource, sys, threading
    import quorvane
    limit = int(sys.argv[1])
    resource.setrlimit(resource.RLIMIT_AS, (limit << 20, limit << 20))
    client = quorvane.Quorvane(quorvane.Credentials({EMAIL!r}, {PASSWORD!r}),
                               quorvane.Config.dev())
    client.stock_history_eod("AAPL", "20240102", "20240103")
    started, done = threading.Barrier(17), threading.Event()
    def allocate():
        blocks = [bytearray(64 << 10) for _ in range(4)]  # through malloc, not Python's pools
        started.wait()
        done.wait()
    threads = [threading.Thread(target=allocate) for _ in range(16)]
    try:
        for t in threads:
            t.start()
    except RuntimeError:
        started.abort()
        raise
    started.wait()
    libc = ctypes.CDLL("libc.so.6")
    libc.open_memstream.restype = ctypes.c_void_p
    text, size = ctypes.c_char_p(), ctypes.c_size_t()
    stream = ctypes.c_void_p(libc.open_memstream(ctypes.byref(text), ctypes.byref(size)))
    libc.malloc_info(0, stream)
    libc.fclose(stream)
    print(text.value.decode().count("<heap nr="))  # one element per arena
    done.set()
    for t in threads:
        t.join()
""")


@pytest.mark.parametrize("limit,arena_max,fewest,most", [
    pytest.param(64 << 10, None, 17, None, id="roomy 64 GiB"),
    pytest.param(600, None, 1, 2, id="tight 600 MiB"),
    pytest.param(1000, "4", 4, 4, id="tight 1000 MiB, MALLOC_ARENA_MAX 4"),
])
@pytest.mark.timeout(90)
def test_malloc_arenas_are_capped_only_under_a_tight_address_limit(fakes, limit, arena_max, fewest,
                                                                   most):
    fakes.kplx.script("GetStockHistoryEod", [chunk(EOD_HEADERS, [[57600000, 1, 2, 20240102]] * 3)])
    env = dict(os.environ)
    env.pop("MALLOC_ARENA_MAX", None)
    if arena_max:
        env["MALLOC_ARENA_MAX"] = arena_max
    lines, stderr = run_child(ARENAS, [str(limit)], 60, env)
    arenas = int(lines[-1])
    assert arenas >= fewest and (most is None or arenas <= most), (arenas, stderr[-2000:])


# Out of descriptors: every few descriptors left (0 to 15: a client and a stream need far fewer
# than 15, whatever the library and the fakes open meanwhile), a new client and a stream either
# work or fail naming the cause; the client made before goes on working once descriptors are free
# again.
DESCRIPTORS = textwrap.dedent(f"""
    import os, resource
    import quorvane
    def connect():
        return quorvane.Quorvane(quorvane.Credentials({EMAIL!r}, {PASSWORD!r}),
                                 quorvane.Config.dev())
    def outcome(call):
        try:
            call()
            return "ok"
        except Exception as e:
            return f"{{type(e).__name__}}: {{e}}"
    def small(c):
        return len(c.stock_history_eod("AAPL", "20240102", "20240103"))
    first = connect()
    small(first)
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
    for left in range(16):
        taken = []
        try:
            while True:
                taken.append(os.open("/dev/null", os.O_RDONLY))
        except OSError:
            pass
        for fd in taken[:left]:
            os.close(fd)
        made = outcome(lambda: small(connect()))
        streamed = outcome(first.start_streaming)
        for fd in taken[left:]:
            os.close(fd)
        first.stop_streaming()
        print(made)
        print(streamed)
        print(small(first))
""")


@pytest.mark.timeout(120)
def test_out_of_descriptors_the_error_names_the_cause(fakes):
    fakes.kplx.script("GetStockHistoryEod", [chunk(EOD_HEADERS, [[57600000, 1, 2, 20240102]] * 3)])
    fakes.wqtr.script()
    lines, stderr = run_child(DESCRIPTORS, [], 90, dict(os.environ))
    assert len(lines) == 3 * 16, stderr[-2000:]
    made, streamed, first = lines[0::3], lines[1::3], lines[2::3]
    assert first == ["3"] * 16
    outcomes = made + streamed
    assert "ok" in made and "ok" in streamed  # enough descriptors left, both work
    failures = [o for o in outcomes if o != "ok"]
    assert failures, outcomes
    for failure in failures:
        # A socket that could not be opened is named alike for every connection.
        assert "cannot open a socket: Too many open files (os error 24)" in failure or \
            "cannot read root bundle" in failure and \
            failure.endswith("Too many open files (os error 24)"), failure
