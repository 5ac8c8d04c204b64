"""Writes the fuzz targets' seeds: valid encodings of each input, one file each, into
<out>/<target>/. Uses the fake services' encoders (tests/fakes), which are written independently
of the library's decoders. Run with the project's venv Python (it needs zstandard).
"""
from __future__ import annotations

import hashlib
import json
import shutil
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "fakes"))
import stream_wire as sw  # noqa: E402
import wire  # noqa: E402

PRICE = {"price": 15050, "type": 8}
STAMP = {"epoch_ms": 1_700_000_000_000, "zone": wire.ZONE_UTC}

# The columns each kind of record is read from, in the server's order.
RECORD_COLUMNS = {
    "trade": sw.TICK_FIELDS["trade"],
    "quote": sw.TICK_FIELDS["quote"],
    "ohlc": ("ms_of_day", "open", "high", "low", "close", "volume", "count", "price_type", "date"),
    "eod": ("ms_of_day", "ms_of_day2", "open", "high", "low", "close", "volume", "count",
            "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size", "ask_exchange", "ask",
            "ask_condition", "price_type", "date"),
    "price": ("ms_of_day", "price", "price_type", "date"),
    "iv": ("ms_of_day", "implied_volatility", "iv_error", "date"),
    "greeks": ("ms_of_day", "implied_volatility", "delta", "gamma", "theta", "vega", "rho",
               "iv_error", "vanna", "charm", "vomma", "veta", "speed", "zomma", "color", "ultima",
               "d1", "d2", "dual_delta", "dual_gamma", "epsilon", "lambda", "vera", "date"),
    "market_value": ("ms_of_day", "market_cap", "shares_outstanding", "enterprise_value",
                     "book_value", "free_float", "date"),
    "interest_rate": ("ms_of_day", "rate", "date"),
    "open_interest": ("ms_of_day", "open_interest", "date"),
    "trade_quote": sw.TICK_FIELDS["trade"][:-2] + (
        "quote_ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size",
        "ask_exchange", "ask", "ask_condition", "quote_price_type", "price_type", "date"),
    "calendar": ("date", "is_open", "open_time", "close_time", "status"),
    "option_contract": ("root", "expiration", "strike", "right", "strike_price_type"),
}
PRICE_COLUMNS = {"price", "bid", "ask", "open", "high", "low", "close", "strike"}
TEXT_COLUMNS = {"root", "right", "status"}


def cell_for(column: str, row: int):
    if column in PRICE_COLUMNS:
        return {"price": 10000 + 25 * row, "type": 8}
    if column in TEXT_COLUMNS:
        return ["AAPL", "C", "open", "ŠPY"][row % 4]
    if column == "date":
        return 20240102 + row
    return 34_200_000 + row if "ms_of_day" in column else row * 7 - 3


def record_table(kind: str, rows: int) -> tuple[list, list]:
    columns = list(RECORD_COLUMNS[kind])
    return columns, [[cell_for(c, r) for c in columns] for r in range(rows)]


def sample_tables() -> list[tuple[list, list]]:
    """Tables with every kind of cell, an empty one, and short and absent cells."""
    mixed = (["text", "number", "price", "stamp", "null"],
             [["abc", 5, PRICE, STAMP, None],
              ["", -1, {"price": -3, "type": 0}, {"epoch_ms": 0, "zone": 7}, {"null": 3}],
              [{}, 1 << 62, {"price": 1, "type": -1}],
              [{"text_hex": "e282ac"}]])
    return [mixed, ([], []), (["a"], [[]]), record_table("trade", 3), record_table("quote", 2)]


def reply_seeds() -> list[bytes]:
    out = []
    for headers, rows in sample_tables():
        for compression in ("zstd", "none", "absent"):
            out.append(wire.encode_chunk({"headers": headers, "rows": rows, "compression": compression}))
    headers, rows = record_table("ohlc", 40)
    out.append(wire.encode_chunk({"headers": headers, "rows": rows, "original_size": 0}))
    out.append(wire.encode_chunk({"headers": headers, "rows": rows, "level": 19, "pad_to": 1000}))
    return out


def decompress_seeds() -> list[bytes]:
    """Zstd payloads after a claimed size and an allowance."""
    import zstandard
    text = b"".join(b"%d,%d;" % (i, i * 7 % 23) for i in range(20000))
    sized = zstandard.ZstdCompressor(level=3).compress(text)
    unsized = zstandard.ZstdCompressor(level=3, write_content_size=False).compress(text)
    # No content size, a window of 144 MiB: a raw block, then a block of one repeated byte.
    wide = bytes.fromhex("28b52ffd0089") + struct.pack("<I", 5 << 3)[:3] + b"hello" + \
        struct.pack("<I", 100000 << 3 | 1 << 1 | 1)[:3] + b"x"
    skippable = struct.pack("<II", 0x184D2A50, 3) + b"abc"
    payloads = [sized, unsized, wide, sized + skippable + unsized, b"", sized[:-3]]
    heads = [(len(text), 16 << 20), (0, 100000), (1000, 4 << 20), (0, len(text)),
             ((64 << 20) + 1, len(text) - 1), ((64 << 20) + 1, 24 << 20), (-1, 16 << 20)]
    return [struct.pack("<iI", claimed, allowed) + payload
            for payload in payloads for claimed, allowed in heads]


def pipeline_seeds() -> list[bytes]:
    """Replies of a few messages after three control bytes (decode threads, fault site, throwing
    read): a first message with the headers, zstd ones, one of an unknown compression, and ones
    that decompress far past their size; each message after its control byte (holds, throwing
    hooks) and its length."""
    headers, rows = record_table("trade", 20)
    first = wire.encode_chunk({"headers": headers, "rows": rows, "compression": "none"})
    zstd = wire.encode_chunk({"headers": [], "rows": rows})
    bad = wire.encode_chunk({"headers": [], "rows": rows, "algo": 7})
    # A few kilobytes that decompress to a megabyte and more: past what a message's own bytes
    # add to the reply's bound, within what the reply leaves it at its turn.
    repeated = wire.encode_chunk({"headers": [], "rows": rows[:1] * 30000})
    # Messages of 4 KiB whose payloads (a table and an unknown field of zeros) come to `mib`:
    # replies at their bound, whose last message fits the serial room or just misses it.
    def bulky(mib: float, with_headers: bool = False) -> bytes:
        table = wire.encode_table(headers if with_headers else [], rows)
        filler = int(mib * (1 << 20)) - len(table) - 6
        payload = table + wire.len_field(15, bytes(filler))
        return wire.encode_chunk({"payload_hex": payload.hex(), "pad_to": 4096})
    replies = [
        [(0, bulky(8.5, True)), (1, bulky(8.5)), (0, bulky(8.5))],
        [(0, bulky(6, True)), (1, bulky(6)), (0, bulky(7))],
        [(0, bulky(6, True)), (3, bulky(6)), (2, bulky(6)), (0, bulky(6))],
        [(0, first), (1, bad), (0, zstd)],
        [(0, first), (1, zstd), (0, zstd), (0, bad)],
        [(0, first), (3, zstd), (2, repeated), (1, zstd), (0, repeated)],
        [(0, wire.encode_chunk({"headers": headers, "rows": rows})), (1, zstd), (4, zstd),
         (8, zstd)],
        [(0, zstd), (0, first), (1, repeated), (0, zstd)],
    ]
    controls = [b"\x03\xff\x00", b"\x07\x00\x00", b"\x07\x01\x00", b"\x03\x02\x00",
                b"\x03\x13\x00", b"\x03\x03\x00", b"\x00\xff\x00", b"\x03\xff\x82",
                b"\x03\xff\x40"]
    return [control + b"".join(bytes([c]) + struct.pack("<H", len(m)) + m for c, m in reply)
            for reply in replies for control in controls]


def table_seeds() -> list[bytes]:
    return [wire.encode_table(h, r) for h, r in sample_tables()]


def records_seeds() -> list[bytes]:
    return [wire.encode_table(*record_table(kind, 3)) for kind in RECORD_COLUMNS]


def stream_seeds() -> list[bytes]:
    code = sw.Code
    login = sw.frame(code.INFO, b"hello") + sw.frame(code.METADATA, b"stock:1,options:2")
    ticks = sw.TickEncoder()
    spy = sw.option("SPY", 20240119, True, 470000)
    session = [
        sw.frame(code.CONTRACT, sw.contract_payload(1, sw.contract("AAPL"))),
        sw.frame(code.CONTRACT, sw.contract_payload(2, spy)),
        sw.frame(code.REQ_RESPONSE, sw.req_response_payload(7, 0)),
        sw.frame(code.OHLCVC, ticks.encode(code.OHLCVC, 1, sw.tick_fields(
            "ohlcvc", {"ms_of_day": 34_200_000, "open": 100, "high": 110, "low": 90, "close": 105,
                       "volume": 1000, "count": 10, "price_type": 8, "date": 20240102}))),
    ]
    for i in range(3):
        session.append(sw.frame(code.TRADE, ticks.encode(code.TRADE, 1, sw.tick_fields(
            "trade", {"ms_of_day": 34_200_100 + i, "sequence": i, "size": 100, "price": 104 + i,
                      "price_type": 7 + i, "date": 20240102}))))
        session.append(sw.frame(code.QUOTE, ticks.encode(code.QUOTE, 2, sw.tick_fields(
            "quote", {"ms_of_day": 34_200_100 + i, "bid": 99 - i, "ask": 101 + i,
                      "bid_size": 3, "ask_size": 4, "price_type": 8, "date": 20240102}))))
        session.append(sw.frame(code.OPEN_INTEREST, ticks.encode(code.OPEN_INTEREST, 2, sw.tick_fields(
            "open_interest", {"ms_of_day": 1000, "open_interest": -5 * i, "date": 20240102}))))
    session += [
        sw.frame(code.TRADE, b"\xce"),
        sw.frame(code.QUOTE, b""),
        sw.frame(code.START),
        sw.frame(code.STOP),
        sw.frame(code.PING),
        sw.frame(code.ERROR, "caf\u00e9 \xff".encode("latin-1")),
        sw.frame(code.METADATA, b"again"),
        sw.frame(code.DISCONNECTED, sw.disconnect_payload(5)),
        sw.frame(code.CONNECTED),
    ]
    body = b"".join(session)
    seeds = [bytes([shape]) + login + body for shape in (0x00, 0x41, 0x1b, 0x2c, 0x46)]
    seeds.append(b"\x00" + sw.frame(code.DISCONNECTED, sw.disconnect_payload(2)))
    seeds.append(b"\x00" + sw.frame(code.ERROR, b"bad credentials"))
    return seeds


def contract_seeds() -> list[bytes]:
    contracts = [sw.contract("AAPL"), sw.contract("SPX", sw.SecType.INDEX),
                 sw.contract("SOFR", sw.SecType.RATE), sw.option("SPY", 20240119, True, 470000),
                 sw.option("ÄBC", 20991231, False, -1), sw.contract("")]
    out = [sw.encode_contract(c) for c in contracts]
    out += [struct.pack(">i", 42) + sw.encode_contract(c) for c in contracts[:4]]
    return out


def auth_reply_seeds() -> list[bytes]:
    session = "3f2b8c1e-7a4d-4e9b-9c6f-0d1e2a3b4c5d"
    user = {"email": "a@b.example", "stockSubscription": 2, "optionsSubscription": 1,
            "indicesSubscription": 0, "interestRateSubscription": 3}
    bodies = [
        {"sessionId": session, "user": user, "sessionCreated": "2024-01-02T03:04:05Z"},
        {"sessionId": "{" + session + "}", "user": None},
        {"sessionId": "urn:uuid:" + session, "user": {"email": "x\u00e9@y"}, "extra": [1, {"a": 2.5}]},
        {"sessionId": session.replace("-", ""), "user": {"stockSubscription": 2147483647}},
        {"sessionId": "not a uuid"},
    ]
    return [json.dumps(b).encode() for b in bodies] + [b'  {"sessionId":"\\u0041"}\n']


def credentials_seeds() -> list[bytes]:
    texts = ["user@example.com\npassword\n", "  User@Example.COM \r\n\tsecret pass \r\n",
             "\u00c4rger@B\u00fccher.de\n\u2003p\u00e4ss\u3000\n", "a@b\nc", "\u0130stanbul@x\ny\nz\n"]
    return [t.encode() for t in texts]


SEEDS = {
    "reply": reply_seeds, "decompress": decompress_seeds, "pipeline": pipeline_seeds,
    "table": table_seeds,
    "records": records_seeds, "stream": stream_seeds,
    "contract": contract_seeds, "auth_reply": auth_reply_seeds, "credentials": credentials_seeds,
}


def main() -> None:
    out = Path(sys.argv[1])
    for target, make in SEEDS.items():
        folder = out / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for seed in make():
            (folder / hashlib.sha1(seed).hexdigest()).write_bytes(seed)


if __name__ == "__main__":
    main()
