"""Historical reply payloads whose size is stated truly, not at all or falsely: the data alone
decides the outcome, whichever thread decodes a message and whatever that thread decoded before.

Every case is queried as a list and as a DataFrame, in a child interpreter: each call once in a
process forked for it alone (its threads start fresh), once on a client whose threads have just
decoded a reply of larger payloads (their buffers grew).
"""
import json
import textwrap

import pytest
import zstandard

from fakes import wire
from fakes.harness import chunk, reply
from support import EMAIL, PASSWORD, run_python

pytestmark = pytest.mark.timeout(180)

MiB = 1 << 20
TRADE_HEADERS = ["ms_of_day", "price", "size", "date"]
ROWS = [[34200000 + 1000 * i, {"price": 18500 + i % 50, "type": 8}, 100 + i % 37, 20240102]
        for i in range(1000)]  # cells in the form the fakes' encoder takes
LIMIT = "RuntimeError: Decompression failed: decompressed payload exceeds the limit of "
# Every case is a reply of this many messages of a few kilobytes: the first is decoded on the
# caller's thread, the others on the decode pool.
MESSAGES = 2

# The calls of one run: the forked processes' first, then on one client, each case after a reply
# of eight messages of 8 MiB (which leaves the buffers of the threads that decoded them grown).
CHILD = textwrap.dedent("""
    import json, os, signal, sys
    import pandas, quorvane  # before forking, which starts no thread of ours

    email, password, methods = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])

    def connect():
        return quorvane.Quorvane(quorvane.Credentials(email, password), quorvane.Config.dev())

    def outcome(client, method):
        try:
            ticks = getattr(client, method)("AAPL", "20240102")
        except BaseException as e:
            return "%s: %s" % (type(e).__name__, e)
        sizes = list(ticks["size"]) if method.endswith("_df") else [t["size"] for t in ticks]
        return "ok: %d rows, sizes summing to %d" % (len(sizes), sum(sizes))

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
