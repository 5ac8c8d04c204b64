"""Historical replies from hostile or failing servers: what a few bytes received may make the
client allocate, oversized messages, and recovery after an outage.

The memory cases run the one call in a child process and read its resident set from
/proc/self/smaps_rollup, which the kernel counts from the page tables: exact. (/proc/self/status
takes VmHWM, and on many kernels VmRSS, from counters kept per CPU, which may be off by megabytes,
the more the more CPUs.) No counter gives a peak within the call exactly, so a case that bounds
the growth runs the call under an address-space limit of the resident set before it plus the
bound: no more can be resident than is mapped, so the resident set stays within the bound
throughout, and a client that needed more fails the call. The oversized message needs nearly all
of its bound, less than the process has mapped without touching (thread stacks, data files):
there VmHWM, reset through /proc/self/clear_refs just before the call, estimates the peak, under
a limit well above what is mapped. Either way a client without the bounds fails at the limit
instead of taking the machine's memory.
"""
import json
import os
import textwrap

import pytest

from fakes import wire
from fakes.harness import Price, chunk, reply
from support import EMAIL, PASSWORD, connect, run_python

pytestmark = pytest.mark.timeout(180)

MiB = 1 << 20
QUERY_ARGS = ("AAPL", "20240102")
TRADE_HEADERS = ["ms_of_day", "price", "size", "date"]
GOOD_TRADES = chunk(TRADE_HEADERS, [[34200000, Price(18523, 8), 100, 20240102]])

# The child: connects, makes one ordinary call (so that threads and per-thread state exist), then
# the measured call under the address-space limit, then another ordinary call. Prints one JSON line.
CHILD = textwrap.dedent("""
    import json, resource, sys, quorvane

    def field(path, name):
        with open(path) as f:
            for line in f:
                if line.startswith(name):
                    return int(line.split()[1]) * 1024

    def resident():
        return field("/proc/self/smaps_rollup", "Rss:")

    def call(client, method):
        try:
            return "ok: %d rows" % len(getattr(client, method)("AAPL", "20240102"))
        except BaseException as e:
            return "%s: %s" % (type(e).__name__, e)

    method, limit_kind, amount, email, password = sys.argv[1:]
    client = quorvane.Quorvane(quorvane.Credentials(email, password), quorvane.Config.dev())
    first = call(client, method)
    before, mapped = resident(), field("/proc/self/status", "VmSize:")
    if limit_kind == "growth":  # the resident set stays below before + amount
        limit = before + int(amount) - resource.getpagesize()
    else:  # amount more than is mapped
        limit = mapped + int(amount)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from the current resident set
    outcome = call(client, method)
    peak, after = field("/proc/self/status", "VmHWM:"), resident()
    print(json.dumps({"first": first, "outcome": outcome, "room": limit - mapped,
                      "estimated_growth": peak - before, "held": after - before,
                      "next": call(client, method)}))
""")


def measure_call(fakes, script, *, growth_bound=None, headroom=3 << 30):
    """Runs CHILD with stock_history_trade against the historical fake: the first and third calls
    get GOOD_TRADES, the measured second call `script` (a list of chunks). With `growth_bound`,
    the resident set grows by less than that during the call, or the call fails; else the call
    may map `headroom` bytes more."""
    fakes.kplx.script_sequence("GetStockHistoryTrade",
                               [reply([GOOD_TRADES]), reply(script), reply([GOOD_TRADES])])
    # One malloc arena: the peak then counts what the client allocates, not how glibc happens to
    # spread it over per-thread arenas (with several, Debian 13's peak for a 256 MiB message varies
    # from 6 to 37 MiB over the message; with one, from 6 to 10).
    tunables = ":".join(filter(None, [os.environ.get("GLIBC_TUNABLES"), "glibc.malloc.arena_max=1"]))
    # Threads get stacks of 2 MiB instead of the usual 8: gRPC starts a thread per core, and what
    # is mapped but untouched takes from the room a growth bound leaves, the more the more cores.
    stack = ["prlimit", f"--stack={2 * MiB}:"]
    limit = ("growth", growth_bound) if growth_bound else ("headroom", headroom)
    done = run_python(CHILD, "stock_history_trade", limit[0], str(limit[1]), EMAIL, PASSWORD,
                      timeout=150, env={**os.environ, "GLIBC_TUNABLES": tunables}, launcher=stack)
    assert done.returncode == 0, done.stderr[-3000:]
    result = json.loads(done.stdout.splitlines()[-1])
    print(result)  # shown with a failure
    assert result["room"] > 0, "what is mapped already exceeds the limit"
    assert result["first"] == "ok: 1 rows"
    assert result["next"] == "ok: 1 rows", "the client stays usable"
    return result


def decompression_bomb(**overrides):
    """~65 KB on the wire: a table holding one unknown field of 2^31-64 zero bytes."""
    size = 2**31 - 64
    frame = wire.zstd_fill_frame(wire.key(15, wire.WIRE_LEN) + wire.varint(size), 0, size)
    return chunk(compressed=frame, original_size=2**31 - 1, **overrides)


def row_bomb(payload_size):
    """Headers ms_of_day and price, then empty rows (`12 00`) up to `payload_size` bytes: a few
    kilobytes on the wire (~6 KB for 64 MiB)."""
    import zstandard
    headers = wire.encode_table(["ms_of_day", "price"], [])
    rows = b"\x12\x00" * ((payload_size - len(headers)) // 2)
    return chunk(compressed=zstandard.ZstdCompressor(level=3).compress(headers + rows),
                 original_size=payload_size)


def test_decompression_bomb_is_refused_and_leaves_nothing_behind(fakes):
    result = measure_call(fakes, [decompression_bomb()], growth_bound=512 * MiB)
    assert result["outcome"].startswith("RuntimeError: Decompression failed: ")
    assert "limit of " in result["outcome"]
    assert result["held"] < 32 * MiB


def test_allocation_failure_in_a_query_is_an_error(fakes):
    # With little address space left, the room the bounds allow cannot be had either: a message
    # of 1 MiB is allowed 272 MiB, far beyond the headroom.
    result = measure_call(fakes, [decompression_bomb(pad_to=MiB)], headroom=24 * MiB)
    assert result["outcome"] == "MemoryError: "


@pytest.mark.parametrize("payload_size, copies, error", [
    (64 * MiB, 1, "Decompression failed: decompressed payload exceeds the limit of "),
    (64 * MiB, 4, "Decompression failed: decompressed payload exceeds the limit of "),
    # Small enough to decompress: the row count is what stops it.
    (16 * MiB, 1, "Protobuf decode failed: DataTable: more rows than the limit of "),
])
def test_row_bomb_is_refused_within_bounded_memory(fakes, payload_size, copies, error):
    result = measure_call(fakes, [row_bomb(payload_size)] * copies, growth_bound=1024 * MiB)
    assert result["outcome"].startswith("RuntimeError: " + error), result["outcome"]


def test_oversized_message_is_refused_with_the_size_found(fakes):
    size = 256 * MiB
    result = measure_call(fakes, [chunk(compression="none", pad_to=size)])
    assert result["outcome"] == (
        "RuntimeError: gRPC status: code: 'Operation was attempted past the valid range', "
        f"message: \"Error, decoded message length too large: found {size} bytes, the limit is: "
        f"{4 * MiB} bytes\"")
    # The gRPC in use collects a whole message before any size check sees it (its transport waits
    # for the announced length): the message is held once, never copied on top.
    assert result["estimated_growth"] < size + 32 * MiB
    assert result["held"] < 32 * MiB, "and given back after the call"


def test_well_formed_replies_of_highly_compressible_rows_are_accepted(fakes):
    # Far beyond real market data (3-10x): 20 000 equal rows per message compress ~1000x.
    rows = [[34200000, Price(18523, 8), 100, 20240102]] * 20000
    fakes.kplx.script("GetStockHistoryTrade", [chunk(TRADE_HEADERS, rows), chunk([], rows)])
    assert len(connect().stock_history_trade(*QUERY_ARGS)) == 40000


def test_first_call_after_the_server_is_back_succeeds(fakes, start_fake, monkeypatch):
    kplx = start_fake("kplx")  # TLS, as in production
    monkeypatch.setenv("QUORVANE_KPLX_HOST", kplx.host)
    kplx.script("GetStockHistoryTrade", [GOOD_TRADES])
    client = connect()
    assert len(client.stock_history_trade(*QUERY_ARGS)) == 1

    kplx.stop()
    for _ in range(2):
        with pytest.raises(RuntimeError, match=r"^gRPC status: "):
            client.stock_history_trade(*QUERY_ARGS)

    kplx.restart()  # listening once it returns: the next call is the first after the outage
    assert len(client.stock_history_trade(*QUERY_ARGS)) == 1
