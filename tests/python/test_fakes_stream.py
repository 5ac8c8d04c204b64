"""Self-tests of the streaming fake and its tick encoder, driven by a plain ssl client."""
from __future__ import annotations

import os
import random
import socket
import ssl
import struct

import pytest

from fakes import harness as h
from fakes.stream_wire import (Code, FrameReader, SecType, TICK_CODES, TICK_FIELDS, TickEncoder,
                               contract, decode_tick, encode_contract, encode_slots, option)

pytestmark = pytest.mark.timeout(60)


class StreamClient:
    """A minimal client of the framed protocol; every read has a time-out (a bound for a frame
    that is due, generous for a loaded machine)."""

    def __init__(self, fake, port: int | None = None, timeout: float = 30.0):
        raw = socket.create_connection((fake.host, port or fake.port), timeout=timeout)
        if fake.tls == "plain":
            self.sock = raw
        else:
            context = ssl.create_default_context(cafile=os.environ["SSL_CERT_FILE"])
            self.sock = context.wrap_socket(raw, server_hostname=fake.host)
        self.reader = FrameReader()
        self.pending: list[tuple[int, bytes]] = []

    def send(self, code: int, payload: bytes = b"") -> None:
        self.sock.sendall(bytes((len(payload), code)) + payload)

    def login(self, email="ann@example.com", password="pw") -> None:
        mail = email.encode()
        self.send(Code.CREDENTIALS, b"\0" + struct.pack(">H", len(mail)) + mail + password.encode())

    def read(self) -> tuple[int, bytes] | None:
        """The next frame, or None at end of stream."""
        while not self.pending:
            try:
                data = self.sock.recv(4096)
            except ssl.SSLEOFError:
                data = b""
            if not data:
                return None
            self.pending += self.reader.feed(data)
        return self.pending.pop(0)

    def read_all(self) -> list[tuple[int, bytes]]:
        """Frames up to the end of the stream."""
        frames = []
        while (f := self.read()) is not None:
            frames.append(f)
        return frames

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def subscribe_payload(req_id: int, c: dict) -> bytes:
    return struct.pack(">i", req_id) + encode_contract(c)


# ---- encoder ---------------------------------------------------------------------------------

@pytest.mark.parametrize("code, fields_seq, expected_hex", [
    # open interest (ms_of_day, open_interest, date): absolute, two deltas with the date carried,
    # then a negative delta
    (Code.OPEN_INTEREST, [[34200000, 1500, 20240102], [34201000, 1520, 20240102],
                          [34200995, 1520, 20240102]],
     ["7b34200000b1500b20240102da", "7b1000b20d", "7be5da"]),
    # a quote whose slots 2 to 4 are zero: 0xC jumps to slot 5
    (Code.QUOTE, [[1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0]], ["9b1c3d"]),
])
def test_encoder_writes_the_protocol_bytes(code, fields_seq, expected_hex):
    contract_id = 9 if code == Code.QUOTE else 7
    encoder = TickEncoder()
    assert [encoder.encode(code, contract_id, f).hex() for f in fields_seq] == expected_hex


def test_encoder_round_trips_through_delta_decoding():
    """Random ticks, with wrapping deltas and extremes, decode back to the values sent."""
    rng = random.Random(7)
    encoder = TickEncoder()
    previous = {}
    extremes = [0, 1, -1, 2**31 - 1, -2**31]
    for _ in range(400):
        kind = rng.choice(list(TICK_FIELDS))
        n = len(TICK_FIELDS[kind])
        cid = rng.choice([0, 3, 2**31 - 1])
        fields = [rng.choice(extremes) if rng.random() < 0.3 else rng.randint(-10**6, 10**9)
                  for _ in range(n)]
        got_cid, deltas = decode_tick(encoder.encode(TICK_CODES[kind], cid, fields), n)
        base = previous.get((kind, cid), [0] * n)
        values = [((d + b + 2**31) % 2**32) - 2**31 for d, b in zip(deltas, base)]
        previous[(kind, cid)] = values
        assert (got_cid, values) == (cid, fields)


def test_contract_forms():
    assert encode_contract(contract("AAPL")).hex() == "0704414150 4c00".replace(" ", "")
    assert encode_contract(option("SPY", 20240119, True, 470000)).hex() == \
        "0f035350590101 34d6f701 00072bf0".replace(" ", "")
    assert encode_slots([5]) == bytes.fromhex("5d")


# ---- the fake --------------------------------------------------------------------------------

def test_default_login_and_recorded_credentials(fakes):
    with StreamClient(fakes.wqtr) as client:
        client.login("ann@example.com", "secret")
        assert client.read() == (Code.METADATA, h.DEFAULT_PERMISSIONS.encode())
        client.send(Code.PING, b"\0")
        fakes.wqtr.wait_received(Code.PING)
    [creds] = fakes.wqtr.received(Code.CREDENTIALS)
    assert creds.credentials() == ("ann@example.com", "secret")
    assert fakes.wqtr.received() == [creds]  # pings are left out unless asked for
    assert fakes.wqtr.wait_event("connected")[0]["detail"]["tls"].startswith("TLSv1.")
    assert os.environ["QUORVANE_WQTR_HOST_A"] == fakes.wqtr.host
    assert os.environ["QUORVANE_WQTR_HOST_B"] not in (fakes.wqtr.host, fakes.kplx.host)


def test_scripted_session_frames_in_order(fakes):
    aapl = contract("AAPL")
    fakes.wqtr.script(login=[h.raw_frame(Code.CONNECTED), h.metadata("abc")], then=[
        h.assign(7, aapl),
        h.quote(7, ms_of_day=34200000, bid=12345, ask=12350, price_type=8, date=20240102),
        h.quote(7, ms_of_day=34200100, bid=12340, ask=12350, price_type=8, date=20240102),
        h.market_open(),
        h.quote(7, ms_of_day=34200200, bid=12340, ask=12350, price_type=8, date=20240102),
        h.req_response(5, 2),
        h.server_error("bad"),
        h.disconnect(15),
        h.close(),
    ])
    with StreamClient(fakes.wqtr) as client:
        client.login()
        frames = client.read_all()
    codes = [c for c, _ in frames]
    assert codes == [Code.CONNECTED, Code.METADATA, Code.CONTRACT, Code.QUOTE, Code.QUOTE,
                     Code.START, Code.QUOTE, Code.REQ_RESPONSE, Code.ERROR, Code.DISCONNECTED]
    assert frames[1][1] == b"abc"
    assert frames[2][1] == bytes.fromhex("0000000707044141504c00")
    n = len(TICK_FIELDS["quote"])
    first, delta, after_open = (decode_tick(frames[i][1], n) for i in (3, 4, 6))
    assert first == (7, [34200000, 0, 0, 12345, 0, 0, 0, 12350, 0, 8, 20240102])
    assert delta == (7, [100, 0, 0, -5, 0, 0, 0, 0, 0, 0, 0])
    assert after_open == (7, [34200200, 0, 0, 12340, 0, 0, 0, 12350, 0, 8, 20240102])  # absolute
    assert frames[7][1] == bytes.fromhex("0000000500000002")
    assert frames[8][1] == b"bad" and frames[9][1] == bytes.fromhex("000f")
    # This session's connection: the previous test's may log its end after the reset.
    [creds] = fakes.wqtr.received(Code.CREDENTIALS)
    assert fakes.wqtr.wait_event("closed", conn=creds.conn)[0]["detail"] == "closed by script"


def test_login_refused_then_closed(fakes):
    fakes.wqtr.script(login=[h.disconnect(6), h.close(notify=False)])
    with StreamClient(fakes.wqtr) as client:
        client.login()
        assert client.read_all() == [(Code.DISCONNECTED, b"\x00\x06")]


def test_nothing_is_sent_before_the_credentials(fakes):
    fakes.wqtr.script(then=[h.metadata("late")])
    with StreamClient(fakes.wqtr) as client:
        client.sock.settimeout(0.3)
        with pytest.raises(TimeoutError):
            client.read()
        client.sock.settimeout(30)
        client.login()
        assert [client.read(), client.read()] == [(Code.METADATA, h.DEFAULT_PERMISSIONS.encode()),
                                                  (Code.METADATA, b"late")]
    # The fake's own record, whatever the time-out above saw: the connection's first frame is
    # the credentials (the fake's thread records a frame it sends before it reads the next).
    [creds] = fakes.wqtr.received(Code.CREDENTIALS)
    assert next(f for f in fakes.wqtr.frames() if f.conn == creds.conn) == creds


def test_requests_answered_and_contracts_assigned(fakes):
    spy = option("SPY", 20240119, True, 470000)
    fakes.wqtr.script(respond=3, assign_from=40, then=[
        h.wait_for(Code.REMOVE_QUOTE), h.market_close()])
    with StreamClient(fakes.wqtr) as client:
        client.login()
        assert client.read()[0] == Code.METADATA
        client.send(Code.QUOTE, subscribe_payload(1, spy))
        client.send(Code.TRADE, subscribe_payload(2, spy))      # same contract: no new id
        client.send(Code.TRADE, struct.pack(">iB", 3, SecType.OPTION))  # all option trades
        client.send(Code.REMOVE_QUOTE, subscribe_payload(4, spy))
        got = [client.read() for _ in range(6)]
    assert got == [
        (Code.CONTRACT, struct.pack(">i", 40) + encode_contract(spy)),
        (Code.REQ_RESPONSE, struct.pack(">ii", 1, 3)),
        (Code.REQ_RESPONSE, struct.pack(">ii", 2, 3)),
        (Code.REQ_RESPONSE, struct.pack(">ii", 3, 3)),
        (Code.REQ_RESPONSE, struct.pack(">ii", 4, 3)),
        (Code.STOP, b""),
    ]
    requests = [f.request() for f in fakes.wqtr.received() if f.code != Code.CREDENTIALS]
    assert requests == [
        {"kind": "Quote", "req_id": 1, "contract": spy, "subscribe": True},
        {"kind": "Trade", "req_id": 2, "contract": spy, "subscribe": True},
        {"kind": "Trade", "req_id": 3, "full_trades": SecType.OPTION},
        {"kind": "Quote", "req_id": 4, "contract": spy, "subscribe": False},
    ]


def test_per_connection_scripts_gates_and_extra_port(start_fake):
    fake = start_fake("wqtr", tls="plain", also_ports=(20001,))
    fake.script_sequence([
        h.connection(then=[h.gate("go"), h.metadata("first")]),
        h.connection(login=[h.server_error("nope")]),
    ])
    with StreamClient(fake) as first:
        first.login()
        assert first.read() == (Code.METADATA, h.DEFAULT_PERMISSIONS.encode())
        with StreamClient(fake, port=20001) as second:  # accepted second: the second script
            second.login()
            assert second.read() == (Code.ERROR, b"nope")
        fake.release("go")
        assert first.read() == (Code.METADATA, b"first")
