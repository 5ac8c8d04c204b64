"""Out of memory, as a user meets it: numpy and pandas imported, then an address-space limit
(RLIMIT_AS, `ulimit -v`) set, then the client used. Every step gives its result or `MemoryError`
(or an error the README names), and the process goes on.

Each child interpreter runs under a time-out. The limits are set relative to the address space the
child uses once its imports are done, so that the steps mean the same on any machine: from below
that (nothing new can be mapped) to where a 40 000-row query, its DataFrame and the stream fit.

gRPC's own threads still end the process now and then when they cannot allocate (a timer thread
starting another, an executor building an error status): glibc's "cannot allocate memory for
thread-local data: ABORT" (exit status 127) or SIGABRT, where no code outside gRPC can catch it.
A sweep that meets one says so as an expected failure; the library's own part (every thread of
ours prepared while memory is there, the login's and the stream's allocation failures as
`MemoryError`) is pinned by the other tests, which hold whatever the timing.
"""
import concurrent.futures
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from fakes.harness import chunk
from support import EMAIL, PASSWORD

TRADE_HEADERS = ["ms_of_day", "sequence", "size", "price", "date"]
TRADE_CHUNKS = 4
ROWS = str(TRADE_CHUNKS * 10_000)

# A child: its imports as a user's, then the limit (argv[1]: MiB above what it uses then; none
# when empty), then its steps (argv[2], comma-separated), each printing "<step> <outcome>": a
# length, "ok", or an exception's "<class>: <text>". A failed connect ends the steps.
CHILD = textwrap.dedent(f"""
    import resource, sys
    import numpy, pandas, pandas.api.internals
    import quorvane
    def address_space():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) << 10
    if sys.argv[1]:
        limit = address_space() + (int(sys.argv[1]) << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    client = [None]
    def connect():
        client[0] = quorvane.Quorvane(quorvane.Credentials({EMAIL!r}, {PASSWORD!r}),
                                      quorvane.Config.dev())
    run = {{
        "connect": connect,
        "trades": lambda: client[0].stock_history_trade("AAPL", "20240102"),
        "trades_df": lambda: client[0].stock_history_trade_df("AAPL", "20240102"),
        "stream": lambda: client[0].start_streaming(),
    }}
    for step in sys.argv[2].split(","):
        try:
            result = run[step]()
            got = str(len(result)) if result is not None else "ok"
        except (Exception, quorvane.PanicException) as e:
            got = f"{{type(e).__name__}}: {{e}}"
        print(step, got, flush=True)
        if client[0] is None:
            break
""")

TIMEOUT = 60


def run_child(code, args, env=None, timeout=TIMEOUT):
    """(exit status, stdout lines, stderr) of a child interpreter; a hang fails the test."""
    try:
        done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True,
                              text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"hung past {timeout} s; output so far: {e.stdout!r} {e.stderr!r}")
    return done.returncode, done.stdout.splitlines(), done.stderr


# Ends of a process that gRPC's own threads cause, as they show from outside: glibc's end for
# thread-local data it cannot allocate, and an abort (an exception gRPC lets out of one of its
# threads, or its own check of a thread it could not start).
def grpc_death(status, stderr):
    if status == 127 and "cannot allocate memory for thread-local data: ABORT" in stderr:
        return "glibc: cannot allocate memory for thread-local data (exit status 127)"
    if status == -signal.SIGABRT and "Fatal Python error" not in stderr:
        return "SIGABRT"
    return None


MEMORY = "MemoryError"
# Errors the README names for these limits. gRPC cannot start the threads it needs first (the
# constructor); gRPC reports a connection it could not make for lack of memory as a failed
# connect; the system refuses a stream thread (its stack cannot be mapped); a decode thread's
# zstd context cannot be made (the internal fatal error).
NO_GRPC_THREADS = ("RuntimeError: gRPC transport error: gRPC cannot start its threads: "
                   "Resource temporarily unavailable (os error 11)")
GRPC_CONNECT = ("RuntimeError: gRPC transport error: failed to connect (channel state "
                "TRANSIENT_FAILURE)")
NO_STREAM_THREAD = "RuntimeError: WQTR connection error: failed to spawn "
REFUSED = "Resource temporarily unavailable (os error 11)"
NO_ZSTD = "PanicException: zstd decompressor creation failed (possible OOM)"


def allowed(step, got):
    if got.startswith(MEMORY + ":"):  # the library's, or pandas' as it builds the DataFrame
        return True
    if step == "connect":
        return got in ("ok", NO_GRPC_THREADS, GRPC_CONNECT)
    if step == "stream":
        return got == "ok" or (got.startswith(NO_STREAM_THREAD) and got.endswith(REFUSED))
    return got in (ROWS, NO_ZSTD)


@pytest.fixture
def trades(fakes):
    fakes.kplx.script("GetStockHistoryTrade", [
        chunk(TRADE_HEADERS if k == 0 else (),
              [[i, i, 1, 100, 20240102] for i in range(k * 10_000, (k + 1) * 10_000)])
        for k in range(TRADE_CHUNKS)])
    fakes.wqtr.script()
    return fakes


# MiB above what a child uses once its imports are done: from a limit below that (the login
# cannot have its memory) to where the 40 000-row query, its DataFrame and the stream fit, and
# one level well above, where each step fits whatever else the machine is doing. Each level runs
# RUNS children, PARALLEL at a time. Measured on 8 cores: about 20 s in all.
LEVELS = [*range(-64, 193, 16), 512]
RUNS = 3
PARALLEL = 4
STEPS = ["connect", "trades", "trades_df", "stream"]


@pytest.mark.timeout(600)
def test_every_step_gives_its_result_or_memory_error_under_an_address_space_limit(trades):
    jobs = [level for level in LEVELS for _ in range(RUNS)]
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        ended = list(pool.map(lambda level: (level, *run_child(CHILD, [str(level),
                                                                        ",".join(STEPS)])),
                              jobs))
    seen, deaths = set(), []
    for level, status, lines, stderr in ended:
        if status != 0:
            death = grpc_death(status, stderr)
            assert death, f"+{level} MiB: exit status {status}: {lines} {stderr[-2000:]}"
            deaths.append(f"+{level} MiB after {lines}: {death}")
            continue
        outcomes = [line.split(" ", 1) for line in lines]
        assert [step for step, _ in outcomes] == STEPS[:len(outcomes)], (level, lines, stderr)
        assert len(outcomes) == len(STEPS) or outcomes[-1][1] != "ok", (level, lines, stderr)
        for step, got in outcomes:
            assert allowed(step, got), (level, step, got, stderr[-2000:])
            seen.add((step, got.split(":", 1)[0] if got.startswith(MEMORY) else got))
    # The steps reach from where each step runs out of memory to where it fits: the login's
    # failures are MemoryError (never a ConnectionError naming OpenSSL's malloc failure), and
    # so are the stream's start and both paths of the query.
    for step, result in [("connect", "ok"), ("trades", ROWS), ("trades_df", ROWS),
                         ("stream", "ok")]:
        assert (step, MEMORY) in seen, (step, sorted(seen))
        assert (step, result) in seen, (step, sorted(seen))
    if deaths:
        pytest.xfail(f"gRPC's own threads ended {len(deaths)} of {len(jobs)} processes: " +
                     "; ".join(deaths))


# Which thread-local storage blocks of the module and of the libraries it needs (argv) the
# calling thread does not have yet: after the import on the importing thread, and on a new
# Python thread before and after its first call into the module.
TLS_CHILD = textwrap.dedent("""
    import ctypes, os, sys, threading
    import numpy, pandas, pandas.api.internals
    import quorvane

    class Info(ctypes.Structure):
        _fields_ = [("addr", ctypes.c_size_t), ("name", ctypes.c_char_p),
                    ("phdr", ctypes.c_void_p), ("phnum", ctypes.c_uint16),
                    ("adds", ctypes.c_ulonglong), ("subs", ctypes.c_ulonglong),
                    ("tls_modid", ctypes.c_size_t), ("tls_data", ctypes.c_void_p)]
    Visit = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(Info), ctypes.c_size_t,
                             ctypes.c_void_p)
    libraries = {os.path.realpath(path) for path in sys.argv[1:]}

    def missing():
        out = []
        def visit(info, size, data):
            name = info.contents.name.decode()
            if (info.contents.tls_modid and not info.contents.tls_data and
                    os.path.realpath(name) in libraries):
                out.append(os.path.basename(name))
            return 0
        ctypes.CDLL(None).dl_iterate_phdr(Visit(visit), None)
        return sorted(out)

    print("importing thread:", missing())
    seen = {}
    def first_call():
        seen["before"] = missing()
        quorvane.Config.dev()
        seen["after"] = missing()
    thread = threading.Thread(target=first_call)
    thread.start()
    thread.join()
    print("before:", seen["before"])
    print("after:", seen["after"])
""")


def module_and_libraries():
    """The module's file and every library it needs, as the dynamic linker finds them."""
    import quorvane
    listed = subprocess.run(["ldd", quorvane.__file__], capture_output=True, text=True,
                            check=True).stdout
    return [quorvane.__file__] + [line.split("=>")[1].split("(")[0].strip()
                                  for line in listed.splitlines() if "=> /" in line]


def test_each_thread_has_the_librarys_thread_local_storage_before_running_its_code():
    status, lines, stderr = run_child(TLS_CHILD, module_and_libraries())
    assert status == 0, stderr[-2000:]
    importing, before, after = (line.split(": ", 1)[1] for line in lines)
    assert importing == "[]", lines
    # The module is loaded after the interpreter's threads exist: a thread gets its blocks on
    # first use, so one that never ran the library's code has none of the module's...
    module = os.path.basename(module_and_libraries()[0])
    assert module in before, lines
    # ... and gets them all, the C++ runtime's among them, on its first call, before any of
    # the library's code runs.
    assert after == "[]", lines


# A thread of ours that cannot prepare itself takes no work and ends as a refused one: queries
# are read and decoded on the caller's thread and give all their rows; the stream, which needs
# its threads, fails with MemoryError, and the client goes on.
def test_threads_that_cannot_prepare_themselves_take_no_work(trades):
    env = dict(os.environ, QUORVANE_FAIL_ALLOC_IN="thread start")
    status, lines, stderr = run_child(CHILD, ["", "connect,trades,trades_df,stream,trades"], env)
    assert status == 0, stderr[-2000:]
    assert lines == ["connect ok", f"trades {ROWS}", f"trades_df {ROWS}", "stream MemoryError: ",
                     f"trades {ROWS}"], stderr[-2000:]
