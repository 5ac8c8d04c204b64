"""Byte forms of the streaming protocol, for the streaming fake and the tests that read its log.

Frames are [length][code][payload] with at most 255 payload bytes. Ticks are strings of 4-bit
codes (decimal digits, 0xE minus, 0xB next value, 0xC jump to slot 5, 0xD end), every field the
difference from the previous tick of the same code and contract. The encoder here is the server
side of that codec, written independently of the library's decoder. Imports no gRPC.
"""
from __future__ import annotations

import enum
import struct

MAX_PAYLOAD = 255


class Code(enum.IntEnum):
    CREDENTIALS = 0
    SESSION_TOKEN = 1
    INFO = 2
    METADATA = 3
    CONNECTED = 4
    PING = 10
    ERROR = 11
    DISCONNECTED = 12
    RECONNECTED = 13
    CONTRACT = 20
    QUOTE = 21
    TRADE = 22
    OPEN_INTEREST = 23
    OHLCVC = 24
    START = 30
    RESTART = 31
    STOP = 32
    REQ_RESPONSE = 40
    REMOVE_QUOTE = 51
    REMOVE_TRADE = 52
    REMOVE_OPEN_INTEREST = 53


class SecType(enum.IntEnum):
    STOCK = 0
    OPTION = 1
    INDEX = 2
    RATE = 3


# Tick fields after the contract id, in the order the server sends them.
TICK_FIELDS = {
    "quote": ("ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size",
              "ask_exchange", "ask", "ask_condition", "price_type", "date"),
    "trade": ("ms_of_day", "sequence", "ext_condition1", "ext_condition2", "ext_condition3",
              "ext_condition4", "condition", "size", "exchange", "price", "condition_flags",
              "price_flags", "volume_type", "records_back", "price_type", "date"),
    "open_interest": ("ms_of_day", "open_interest", "date"),
    "ohlcvc": ("ms_of_day", "open", "high", "low", "close", "volume", "count", "price_type",
               "date"),
}
TICK_CODES = {"quote": Code.QUOTE, "trade": Code.TRADE, "open_interest": Code.OPEN_INTEREST,
              "ohlcvc": Code.OHLCVC}

# Requests the client sends after the login, and the subscription kind each one names.
SUBSCRIBE_CODES = {Code.QUOTE: "Quote", Code.TRADE: "Trade", Code.OPEN_INTEREST: "OpenInterest"}
UNSUBSCRIBE_CODES = {Code.REMOVE_QUOTE: "Quote", Code.REMOVE_TRADE: "Trade",
                     Code.REMOVE_OPEN_INTEREST: "OpenInterest"}


# ---- frames ----------------------------------------------------------------------------------

def frame(code: int, payload: bytes = b"") -> bytes:
    if len(payload) > MAX_PAYLOAD:
        raise ValueError(f"frame payload of {len(payload)} bytes (max {MAX_PAYLOAD})")
    return bytes((len(payload), int(code))) + payload


class FrameReader:
    """Splits a byte stream into (code, payload) frames; feed() returns the frames completed."""

    def __init__(self):
        self._buffer = bytearray()

    def feed(self, data: bytes) -> list[tuple[int, bytes]]:
        self._buffer += data
        frames = []
        while len(self._buffer) >= 2 and len(self._buffer) >= 2 + self._buffer[0]:
            length, code = self._buffer[0], self._buffer[1]
            frames.append((code, bytes(self._buffer[2:2 + length])))
            del self._buffer[:2 + length]
        return frames

    @property
    def pending(self) -> int:
        return len(self._buffer)


# ---- contracts -------------------------------------------------------------------------------

def contract(root: str, sec_type: int = SecType.STOCK, expiration: int | None = None,
             is_call: bool | None = None, strike: int | None = None) -> dict:
    """A contract as the fake's scripts carry it."""
    return {"root": root, "sec_type": int(sec_type), "expiration": expiration,
            "is_call": is_call, "strike": strike}


def option(root: str, expiration: int, is_call: bool, strike: int) -> dict:
    return contract(root, SecType.OPTION, expiration, is_call, strike)


def encode_contract(c: dict) -> bytes:
    root = c["root"].encode() if isinstance(c["root"], str) else bytes(c["root"])
    sec_type = int(c["sec_type"])
    out = bytes((len(root) + (12 if sec_type == SecType.OPTION else 3), len(root))) + root
    out += bytes((sec_type,))
    if sec_type == SecType.OPTION:
        out += struct.pack(">iBi", c.get("expiration") or 0, 1 if c.get("is_call") else 0,
                           c.get("strike") or 0)
    return out


def decode_contract(data: bytes) -> dict:
    """The contract at the start of `data` (a well-formed form, as the client sends them)."""
    root_len = data[1]
    root = data[2:2 + root_len].decode()
    sec_type = data[2 + root_len]
    if sec_type != SecType.OPTION:
        return contract(root, sec_type)
    expiration, call, strike = struct.unpack_from(">iBi", data, 3 + root_len)
    return option(root, expiration, call != 0, strike)


def contract_text(c: dict) -> str:
    """The library's display form of a contract ("AAPL STOCK", "SPY OPTION 20240119 C 470000")."""
    kind = SecType(c["sec_type"]).name
    if c["sec_type"] != SecType.OPTION:
        return f"{c['root']} {kind}"
    return (f"{c['root']} {kind} {c.get('expiration') or 0} {'C' if c.get('is_call') else 'P'} "
            f"{c.get('strike') or 0}")


# ---- payloads --------------------------------------------------------------------------------

def contract_payload(contract_id: int, c: dict) -> bytes:
    return struct.pack(">i", contract_id) + encode_contract(c)


def req_response_payload(req_id: int, result: int) -> bytes:
    return struct.pack(">ii", req_id, result)


def disconnect_payload(reason: int) -> bytes:
    return struct.pack(">H", reason)


def decode_credentials(payload: bytes) -> tuple[str, str]:
    """(e-mail, password) of a credentials payload: 0x00, e-mail length (u16), e-mail, password."""
    (email_len,) = struct.unpack_from(">H", payload, 1)
    email = payload[3:3 + email_len]
    return email.decode(errors="replace"), payload[3 + email_len:].decode(errors="replace")


def decode_request(code: int, payload: bytes) -> dict:
    """A subscribe or unsubscribe request: kind, req_id and the contract, or for a trade request
    of 5 bytes (all trades of a security type) req_id and sec_type."""
    (req_id,) = struct.unpack_from(">i", payload)
    if code == Code.TRADE and len(payload) == 5:
        return {"kind": "Trade", "req_id": req_id, "full_trades": payload[4]}
    kind = SUBSCRIBE_CODES.get(code) or UNSUBSCRIBE_CODES[code]
    return {"kind": kind, "req_id": req_id, "contract": decode_contract(payload[4:]),
            "subscribe": code in SUBSCRIBE_CODES}


# ---- tick codec ------------------------------------------------------------------------------

def _nibbles_to_bytes(nibbles: list[int]) -> bytes:
    if len(nibbles) % 2:
        nibbles = nibbles + [0xA]  # filler, skipped by the reader
    return bytes(nibbles[i] << 4 | nibbles[i + 1] for i in range(0, len(nibbles), 2))


def _number(value: int, force_digit: bool) -> list[int]:
    out = [0xE] if value < 0 else []
    digits = str(abs(value)) if value or force_digit else ""
    return out + [int(d) for d in digits]


def encode_slots(slots: list[int]) -> bytes:
    """One tick payload from slot values, the contract id first. Values after the last non-zero
    one are left out; where slots up to 4 are all zero and a later one is not, 0xC jumps."""
    last = max((i for i in range(1, len(slots)) if slots[i] != 0), default=0)
    nibbles: list[int] = []
    s = 0
    while True:
        nibbles += _number(slots[s], s == 0)
        if s == last:
            nibbles.append(0xD)
            break
        jump = s < 4 and last >= 5 and all(v == 0 for v in slots[s + 1:5])
        nibbles.append(0xC if jump else 0xB)
        s = 5 if jump else s + 1
    return _nibbles_to_bytes(nibbles)


def _wrap32(v: int) -> int:
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


class TickEncoder:
    """Delta coder of one connection: the first tick of a (code, contract) pair is absolute, the
    next ones are 32-bit wrapping differences. clear() on market open and close, as the client."""

    def __init__(self):
        self._previous: dict[tuple[int, int], list[int]] = {}

    def encode(self, code: int, contract_id: int, fields: list[int]) -> bytes:
        prev = self._previous.get((int(code), contract_id), [])
        slots = [contract_id] + [_wrap32(v - (prev[i] if i < len(prev) else 0))
                                 for i, v in enumerate(fields)]
        self._previous[(int(code), contract_id)] = [_wrap32(v) for v in fields]
        return encode_slots(slots)

    def clear(self) -> None:
        self._previous.clear()


def tick_fields(kind: str, values: dict) -> list[int]:
    """The field list of a tick kind from named values (missing ones 0)."""
    names = TICK_FIELDS[kind]
    unknown = set(values) - set(names)
    if unknown:
        raise ValueError(f"unknown {kind} fields: {sorted(unknown)}")
    return [int(values.get(n, 0)) for n in names]


def decode_tick(payload: bytes, n: int) -> tuple[int, list[int]] | None:
    """Reads one tick's absolute slot values without delta state (for self-tests of the encoder):
    (contract id, n fields as sent)."""
    slots = [0] * (n + 1)
    slot, digits, minus, stored = 0, "", False, False

    def store():
        nonlocal slot, digits, minus, stored
        value = int(digits[:10] or "0") * (-1 if minus else 1)
        if slot <= n:
            slots[slot] = max(-2**31, min(2**31 - 1, value))
        slot, digits, minus, stored = slot + 1, "", False, True

    if not payload or payload[0] == 0xCE:
        return None
    for byte in payload:
        for nib in (byte >> 4, byte & 0xF):
            if nib <= 9:
                digits += str(nib)
            elif nib == 0xB:
                store()
            elif nib == 0xC:
                store()
                slot = 5
            elif nib == 0xD:
                store()
                return slots[0], slots[1:]
            elif nib == 0xE:
                minus = True
    if digits or minus:
        store()
    return (slots[0], slots[1:]) if stored else None
