"""Historical reply payloads whose size is stated truly, not at all or falsely: the data alone
decides the outcome, whichever thread decodes a message and whatever that thread decoded before.

Every case is queried as a list and as a DataFrame, in a child interpreter: each call once in a
process forked for it alone (its threads start fresh), once on a client whose threads have just
decoded a reply of larger payloads (their buffers grew).

Whole replies near their bound likewise: each gives what decoding its messages one after the other
gives, call after call, whether its messages are decoded side by side or on the caller's thread
alone.
"""
import json
import os
import textwrap

import pytest
import zstandard

from fakes import wire
from fakes.harness import chunk, reply
from support import EMAIL, PASSWORD, run_python

pytestmark = pytest.mark.timeout(180)

KiB = 1 << 10
MiB = 1 << 20
TRADE_HEADERS = ["ms_of_day", "price", "size", "date"]
ROWS = [[34200000 + 1000 * i, {"price": 18500 + i % 50, "type": 8}, 100 + i % 37, 20240102]
        for i in range(1000)]  # cells in the form the fakes' encoder takes
LIMIT = "RuntimeError: Decompression failed: decompressed payload exceeds the limit of "
# Every case is a reply of this many messages of a few kilobytes: the first is decoded on the
# caller's thread, the others on the decode pool.
MESSAGES = 2

# A call's outcome in a child: its rows (and their sizes' sum), or the exception.
OUTCOME = textwrap.dedent("""
    def outcome(client, method):
        try:
            ticks = getattr(client, method)("AAPL", "20240102")
        except BaseException as e:
            return "%s: %s" % (type(e).__name__, e)
        sizes = list(ticks["size"]) if method.endswith("_df") else [t["size"] for t in ticks]
        return "ok: %d rows, sizes summing to %d" % (len(sizes), sum(sizes))
""")

# The calls of one run: the forked processes' first, then on one client, each case after a reply
# of eight messages of 8 MiB (which leaves the buffers of the threads that decoded them grown).
CHILD = textwrap.dedent("""
    import json, os, signal, sys
    import pandas, quorvane  # before forking, which starts no thread of ours

    email, password, methods = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])

    def connect():
        return quorvane.Quorvane(quorvane.Credentials(email, password), quorvane.Config.dev())
""") + OUTCOME + textwrap.dedent("""
    def in_fresh_process(method):
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            signal.alarm(60)
            os.write(write, outcome(connect(), method).encode())
            os._exit(0)
        os.close(write)
        with os.fdopen(read) as f:
            text = f.read()
        os.waitpid(pid, 0)
        return text

    fresh = [in_fresh_process(method) for method in methods]
    client = connect()
    grown = []
    for method in methods:
        outcome(client, "stock_history_trade")
        grown.append(outcome(client, method))
    print(json.dumps({"fresh": fresh, "grown": grown}))
""")


def table_of(payload_size):
    """ROWS in a table brought to about `payload_size` bytes by an unknown field."""
    table = wire.encode_table(TRADE_HEADERS, ROWS)
    filler = payload_size - len(table)
    return table + wire.key(15, wire.WIRE_LEN) + wire.varint(filler) + bytes(filler)


def frame(payload, names_size):
    return zstandard.ZstdCompressor(level=3, write_content_size=names_size).compress(payload)


FITS = table_of(2 * MiB + MiB // 2)  # more than a fresh thread's buffer, less than a grown one's
OVER = table_of(24 * MiB)  # more than the allowance of a message of a few kilobytes
CLAIMS = {"true size": None, "size 0": 0, "understated": 1000, "overstated": 2**31 - 1}
METHODS = ["stock_history_trade", "stock_history_trade_df"]


def test_one_outcome_per_payload_whatever_the_sizes_said_and_the_threads_did_before(fakes):
    cases = {}  # name -> (the case's message, what its outcome must start with)
    sizes = MESSAGES * sum(row[2] for row in ROWS)
    rows = f"ok: {MESSAGES * len(ROWS)} rows, sizes summing to {sizes}"
    for payload_name, payload, want in [("fits", FITS, rows), ("over the allowance", OVER, LIMIT)]:
        for frame_name, names_size in [("sized frame", True), ("unsized frame", False)]:
            compressed = frame(payload, names_size)
            for claim_name, claim in CLAIMS.items():
                message = chunk(compressed=compressed,
                                original_size=len(payload) if claim is None else claim)
                cases[f"{payload_name}, {frame_name}, {claim_name}"] = message, want
    earlier_payload = table_of(8 * MiB)
    earlier = chunk(compressed=frame(earlier_payload, True), original_size=len(earlier_payload))
    calls = [(name, method) for name in cases for method in METHODS]
    fakes.kplx.script_sequence(
        "GetStockHistoryTrade",
        [reply([cases[name][0]] * MESSAGES) for name, _ in calls] +
        [r for name, _ in calls
         for r in (reply([earlier] * 8), reply([cases[name][0]] * MESSAGES))])

    done = run_python(CHILD, EMAIL, PASSWORD, json.dumps([method for _, method in calls]),
                      timeout=150)
    assert done.returncode == 0, done.stderr[-3000:]
    result = json.loads(done.stdout.splitlines()[-1])
    outcomes = {name: set() for name in cases}
    for history in ("fresh", "grown"):
        for (name, _), outcome in zip(calls, result[history]):
            outcomes[name].add(outcome)
    wrong = {name: sorted(got) for name, got in outcomes.items()
             if len(got) != 1 or not next(iter(got)).startswith(cases[name][1])}
    assert not wrong


# ---- a whole reply near its bound ------------------------------------------------------------
# Replies of messages of WIRE bytes each, every one a zstd frame of REPLY_ROWS trade rows brought
# to a chosen payload size. A message of 4096 bytes may decompress to 17 MiB (its own bound); the
# reply of n such messages to (16 + n) MiB in all. Messages decoded side by side must not change
# what the reply gives: its outcome is what decoding the messages one after the other gives.

WIRE = 4096
REPLY_ROWS = [[34200000 + i, {"price": 18500 + i % 50, "type": 8}, 1 + i % 7, 20240102]
              for i in range(150)]
REPLY_ROW_SIZES = sum(row[2] for row in REPLY_ROWS)
UNKNOWN_CODE = chunk(TRADE_HEADERS, REPLY_ROWS, algo=7, pad_to=WIRE)


def exactly(size):
    """REPLY_ROWS in a table of exactly `size` bytes (an unknown field fills the rest)."""
    table = wire.encode_table(TRADE_HEADERS, REPLY_ROWS)
    filler = size - len(table) - 1  # one byte for the filler's key
    while filler + len(wire.varint(filler)) > size - len(table) - 1:
        filler -= 1
    padded = table + wire.key(15, wire.WIRE_LEN) + wire.varint(filler) + bytes(filler)
    assert len(padded) == size
    return padded


def bulky(size):
    """A message of WIRE bytes whose payload is `size` bytes."""
    return chunk(compressed=frame(exactly(size), True), original_size=size, pad_to=WIRE)


def over(limit, reply_bytes=None):
    """The error of a payload past `limit` bytes (MiB), the bound of the reply of `reply_bytes`
    bytes, or of the message's own when None."""
    of = f"a reply message of {WIRE}" if reply_bytes is None else f"a reply of {reply_bytes}"
    return f"{LIMIT}{int(limit * MiB)} bytes for {of} bytes"


def rows_of(messages):
    return f"ok: {messages * len(REPLY_ROWS)} rows, sizes summing to {messages * REPLY_ROW_SIZES}"


# (name, the reply's messages, the serial outcome)
REPLIES = [
    ("3 x 8.5 MiB", [bulky(int(8.5 * MiB))] * 3, over(19, 3 * WIRE)),
    ("4 x 6 MiB", [bulky(6 * MiB)] * 4, over(20, 4 * WIRE)),
    # Either of the last two may be decoded first; the fifth is the first past the bound.
    ("6 x 4.5 MiB", [bulky(int(4.5 * MiB))] * 6, over(21, 5 * WIRE)),
    ("64 KiB past the bound", [bulky(6 * MiB)] * 2 + [bulky(7 * MiB + 64 * KiB)],
     over(19, 3 * WIRE)),
    ("at the bound", [bulky(6 * MiB)] * 2 + [bulky(7 * MiB)], rows_of(3)),
    ("64 KiB inside the bound", [bulky(6 * MiB)] * 2 + [bulky(7 * MiB - 64 * KiB)], rows_of(3)),
    ("3 x 1 MiB", [bulky(MiB)] * 3, rows_of(3)),
    ("the first past its own bound", [bulky(17 * MiB + 1)] + [bulky(MiB)] * 2, over(17)),
    # Decoded before the second is done, the third would fail naming its own bound.
    ("past its own bound after others near the reply's",
     [bulky(MiB), bulky(6 * MiB), bulky(17 * MiB + 1)], over(19, 3 * WIRE)),
    # A later message fails whatever its allowance; the one before it is past the bound first.
    ("a bad message after one past the bound", [bulky(int(8.5 * MiB))] * 3 + [UNKNOWN_CODE],
     over(19, 3 * WIRE)),
    ("a bad message after bulky ones", [bulky(6 * MiB)] * 2 + [UNKNOWN_CODE],
     "RuntimeError: Decompression failed: unknown compression algorithm: 7"),
]

# One client, each reply queried `calls` times as a list, then as many times as a DataFrame.
# With "one thread", the child first keeps the client from starting threads of its own: it takes
# a user id of its own and a limit on its threads that leaves none to the library's pools (the
# call is read, and each message decoded, on the caller's thread); it then checks that no thread
# of the pools ran.
REPEATED = textwrap.dedent("""
    import json, os, resource, sys
    import pandas, quorvane

    email, password, calls, one_thread, uid = (sys.argv[1], sys.argv[2], int(sys.argv[3]),
                                               sys.argv[4] == "one thread", int(sys.argv[5]))
    client = quorvane.Quorvane(quorvane.Credentials(email, password), quorvane.Config.dev())

    def threads():
        return [open(f"/proc/self/task/{t}/comm").read().strip()
                for t in os.listdir("/proc/self/task")]

    if one_thread:
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
        resource.setrlimit(resource.RLIMIT_NPROC, (len(threads()) + 4,) * 2)
""") + OUTCOME + textwrap.dedent("""
    seen, pool_threads = [], set()
    for method in json.loads(sys.argv[6]):
        seen.append(sorted({outcome(client, method) for _ in range(calls)}))
        pool_threads |= {name for name in threads() if name.startswith("qv-")}
    print(json.dumps({"outcomes": seen, "pool threads": sorted(pool_threads)}))
""")


@pytest.mark.parametrize("threads,calls", [("threads", 24), ("one thread", 3)])
def test_one_outcome_per_reply_the_serial_one(fakes, threads, calls):
    if threads == "one thread" and os.getuid() != 0:
        pytest.skip("the thread limit counts every process of this user: needs a user of its own")
    calls_made = [(name, method) for name, _, _ in REPLIES for method in METHODS]
    fakes.kplx.script_sequence(
        "GetStockHistoryTrade",
        [reply(messages) for _, messages, _ in REPLIES for _ in METHODS for _ in range(calls)])
    uid = 0x7d000000 + os.getpid() % 0x10000
    done = run_python(REPEATED, EMAIL, PASSWORD, str(calls), threads, str(uid),
                      json.dumps([method for _, method in calls_made]), timeout=150)
    assert done.returncode == 0, done.stderr[-3000:]
    result = json.loads(done.stdout.splitlines()[-1])
    want = {name: serial for name, _, serial in REPLIES}
    wrong = {f"{name}, {method}": got
             for (name, method), got in zip(calls_made, result["outcomes"]) if got != [want[name]]}
    assert not wrong, json.dumps(wrong, indent=1)
    if threads == "one thread":
        assert result["pool threads"] == []
