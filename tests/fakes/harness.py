"""Starts, scripts and reads the fake services from a test process (or the demo).

Each fake runs in a process of its own on a loopback address 127.x.y.z chosen at random per start,
on the port the client uses for the real service, with a certificate issued for that address by a
test CA made at run time. Scripts go to the fake through a JSON file it reloads; what the fake saw
comes back through its JSON-lines log. Nothing here imports gRPC: the pytest process also hosts the
library's own gRPC runtime, and two in one process do not mix.
"""
from __future__ import annotations

import contextlib
import dataclasses
import json
import os
import random
import subprocess
import sys
import time
from pathlib import Path

from . import stream_wire, wire
from .common import EXIT_ADDRESS_IN_USE, write_json_atomically
from .login_server import DEFAULT_SESSION_ID, LOGIN_PATH
from .stream_server import DEFAULT_PERMISSIONS

TESTS_DIR = Path(__file__).resolve().parents[1]
LOGIN_PORT = 443
KPLX_PORT = 443
WQTR_PORTS = (20000, 20001)
TERMINAL_KEY = "0e7a6c52-9d41-4b3f-8a25-6f1c0d9e2b74"
# Bounds for what is due (a fake that starts, a request or frame that comes), generous for a
# loaded machine: only one that never comes takes them.
START_TIMEOUT = 60.0
WAIT_TIMEOUT = 30.0

__all__ = ["ABSENT", "DEFAULT_PERMISSIONS", "DEFAULT_SESSION_ID", "FakeServices", "KplxFake",
           "LoginFake", "Null", "Pki", "Price", "ProxyFake", "TERMINAL_KEY", "Timestamp",
           "WqtrFake", "WqtrFrame", "chunk", "raw_chunk", "reply", "session_reply", "stream_wire", "wire"]


def random_loopback() -> str:
    """A loopback address other runs are unlikely to hold (127.0.0.0/16 is left to the system)."""
    return f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}"


# ---- certificates ----------------------------------------------------------------------------

class Pki:
    """The test CA (its bundle is what the client trusts) and server certificates for fakes."""

    def __init__(self, directory: Path):
        import trustme
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self._ca = trustme.CA()
        self._stranger = None  # a CA nobody trusts, made on first need
        self.bundle = self.dir / "ca.pem"
        self._ca.cert_pem.write_to_path(str(self.bundle))

    def issue(self, host: str, *, trusted: bool = True) -> tuple[Path, Path]:
        """Certificate chain and key files for `host` (an IP literal goes in as an IP SAN)."""
        import trustme
        if trusted:
            ca = self._ca
        else:
            self._stranger = self._stranger or trustme.CA()
            ca = self._stranger
        cert = ca.issue_cert(host)
        stem = f"{host}-{'trusted' if trusted else 'untrusted'}-{time.monotonic_ns()}"
        chain, key = self.dir / f"{stem}.pem", self.dir / f"{stem}.key"
        cert.private_key_pem.write_to_path(str(key))
        chain.write_bytes(b"".join(blob.bytes() for blob in cert.cert_chain_pems))
        return chain, key


# ---- one fake process ------------------------------------------------------------------------

class _FakeProcess:
    """A fake server process: start on a free loopback address, script, read its log, stop.

    tls: "trusted" (certificate for its address from the test CA), "wrong-host" (test CA, but
    issued for another address), "untrusted" (from a CA the client does not trust) or "plain".
    """

    module = ""
    default_port = 0

    def __init__(self, pki: Pki, state_dir: Path, *, port: int | None = None,
                 tls: str = "trusted", host: str | None = None):
        if tls not in ("trusted", "wrong-host", "untrusted", "plain"):
            raise ValueError(f"unknown tls mode {tls!r}")
        self._pki, self.dir, self.tls = pki, Path(state_dir), tls
        self.port = port if port is not None else self.default_port
        self._fixed_host = host
        self.host = None
        self._proc = None
        self._log_mark = 0
        self._generation = 0
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "gates").mkdir(exist_ok=True)

    # lifecycle

    def start(self, attempts: int = 8):
        for _ in range(attempts):
            host = self._fixed_host or random_loopback()
            if self._spawn(host):
                self.host = host
                return self
            if self._fixed_host:
                break
        raise RuntimeError(f"{self.module}: could not start\n{self.output()}")

    def _spawn(self, host: str) -> bool:
        ready = self.dir / "ready.json"
        ready.unlink(missing_ok=True)
        args = [sys.executable, "-m", f"fakes.{self.module}", "--host", host,
                "--port", str(self.port), "--state-dir", str(self.dir), *self.extra_args()]
        if self.tls != "plain":
            cert_host = random_loopback() if self.tls == "wrong-host" else host
            chain, key = self._pki.issue(cert_host, trusted=self.tls != "untrusted")
            args += ["--cert", str(chain), "--key", str(key)]
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(
            filter(None, [str(TESTS_DIR), os.environ.get("PYTHONPATH")])))
        with open(self.dir / "output.log", "ab") as out:
            self._proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out,
                                          stderr=subprocess.STDOUT, env=env)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if ready.exists():
                return True
            code = self._proc.poll()
            if code is not None:
                if code == EXIT_ADDRESS_IN_USE:
                    return False
                raise RuntimeError(f"{self.module} exited with {code}\n{self.output()}")
            time.sleep(0.02)
        self.stop()
        raise RuntimeError(f"{self.module}: not ready after {START_TIMEOUT} s\n{self.output()}")

    def extra_args(self) -> list[str]:
        """Command-line arguments of this kind of fake beyond the common ones."""
        return []

    def restart(self, attempts: int = 50):
        """Stops the fake and starts it again on the same address (an outage and a recovery);
        its script stays."""
        self.stop()
        for _ in range(attempts):  # the old listener may take a moment to let the port go
            if self._spawn(self.host):
                return self
            time.sleep(0.1)
        raise RuntimeError(f"{self.module}: could not restart on {self.host}\n{self.output()}")

    def stop(self):
        if self._proc is not None and self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(5)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait(5)
        self._proc = None

    def __enter__(self):
        return self.start() if self._proc is None else self

    def __exit__(self, *exc):
        self.stop()

    def output(self) -> str:
        """The fake's own stdout/stderr, for failure reports."""
        path = self.dir / "output.log"
        return path.read_text(errors="replace")[-4000:] if path.exists() else ""

    # script and log

    def _set_script(self, script) -> None:
        self._generation += 1
        write_json_atomically(self.dir / "script.json", dict(script, generation=self._generation))
        # Written second: a fake that sees this generation finds its script already in place.
        write_json_atomically(self.dir / "script.generation", self._generation)

    def _get_script(self):
        path = self.dir / "script.json"
        return json.loads(path.read_text()) if path.exists() else None

    def reset(self) -> None:
        """Back to the unscripted behaviour; requests() forgets what came before."""
        (self.dir / "script.generation").unlink(missing_ok=True)
        (self.dir / "script.json").unlink(missing_ok=True)
        for gate in (self.dir / "gates").iterdir():
            gate.unlink()
        log = self.dir / "requests.jsonl"
        self._log_mark = log.stat().st_size if log.exists() else 0

    def _events(self) -> list[dict]:
        log = self.dir / "requests.jsonl"
        if not log.exists():
            return []
        with open(log, "rb") as f:
            f.seek(self._log_mark)
            data = f.read()
        # a line still being written has no newline yet: leave it for the next read
        return [json.loads(line) for line in data.split(b"\n")[:-1]]

    def _wait_for(self, done, timeout: float, what: str) -> list:
        """Polls requests() until done(requests) holds; returns those requests."""
        deadline = time.monotonic() + timeout
        while True:
            requests = self.requests()
            if done(requests):
                return requests
            if time.monotonic() > deadline:
                raise TimeoutError(f"{self.module}: timed out after {timeout} s waiting for {what}")
            time.sleep(0.01)

    def wait_requests(self, count: int, timeout: float = WAIT_TIMEOUT) -> list:
        """Waits until at least `count` requests have arrived since the last reset."""
        return self._wait_for(lambda r: len(r) >= count, timeout, f"{count} request(s)")


# ---- login -----------------------------------------------------------------------------------

@dataclasses.dataclass
class LoginRequest:
    method: str
    path: str
    version: str
    headers: list[tuple[str, str]]
    body: bytes
    tls: dict | None
    time: float  # when the fake had read it (time.time()), before any scripted delay

    def header(self, name: str) -> str | None:
        """The first value of a header, by case-insensitive name."""
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)

    def header_values(self, name: str) -> list[str]:
        return [v for k, v in self.headers if k.lower() == name.lower()]

    @property
    def json(self):
        return json.loads(self.body)


def session_reply(session_id: str = DEFAULT_SESSION_ID, user="default", status: int = 200,
                  **extra) -> dict:
    """A login reply carrying a session id; user="default" gives tiers 2/1/0/0, None leaves
    "user" out, a dict is sent as it is; extra keys go into the JSON object."""
    body = {"sessionId": session_id}
    if user == "default":
        user = {"email": "user@example.com", "stockSubscription": 2, "optionsSubscription": 1,
                "indicesSubscription": 0, "interestRateSubscription": 0}
    if user is not None:
        body["user"] = user
    body.update(extra)
    return {"status": status, "json": body}


class LoginFake(_FakeProcess):
    module = "login_server"
    default_port = LOGIN_PORT

    @property
    def url(self) -> str:
        scheme = "http" if self.tls == "plain" else "https"
        default = 80 if self.tls == "plain" else 443
        port = "" if self.port == default else f":{self.port}"
        return f"{scheme}://{self.host}{port}{LOGIN_PATH}"

    def script(self, default=None, by_email: dict | None = None) -> None:
        """Sets the replies (see login_server's doc): `default` for any e-mail, `by_email` per
        e-mail address; each a reply dict or a list consumed one per call."""
        script = {}
        if default is not None:
            script["default"] = default
        if by_email:
            script["by_email"] = by_email
        self._set_script(script)

    def requests(self) -> list[LoginRequest]:
        return [LoginRequest(e["method"], e["path"], e["version"],
                             [tuple(h) for h in e["headers"]], bytes.fromhex(e["body_hex"]),
                             e["tls"], e["time"]) for e in self._events()]


# ---- historical ------------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Price:
    value: int
    type: int

    def to_json(self):
        return {"price": self.value, "type": self.type}


@dataclasses.dataclass(frozen=True)
class Timestamp:
    epoch_ms: int
    zone: int = wire.ZONE_NEW_YORK

    def to_json(self):
        return {"epoch_ms": self.epoch_ms, "zone": self.zone}


@dataclasses.dataclass(frozen=True)
class Null:
    value: int = 0

    def to_json(self):
        return {"null": self.value}


class _Absent:
    def to_json(self):
        return {}

    def __repr__(self):
        return "ABSENT"


ABSENT = _Absent()  # a cell with no member set


def _cell_json(cell):
    if isinstance(cell, bytes):
        return {"text_hex": cell.hex()}  # a text cell with exactly these bytes
    return cell.to_json() if hasattr(cell, "to_json") else cell


def chunk(headers=(), rows=(), *, compression: str = "zstd", **overrides) -> dict:
    """One ResponseData of a table. Cells: str, int, None (NullValue 0), bytes (raw text bytes),
    Price, Timestamp, Null, ABSENT. compression: "zstd", "none" or "absent"; overrides: algo,
    level, original_size, pad_to (exact message size), payload (bytes instead of the table),
    compressed (bytes sent as compressed_data as they are, e.g. a ready zstd frame)."""
    out = {"headers": [_cell_json(h) for h in headers],
           "rows": [[_cell_json(c) for c in row] for row in rows],
           "compression": compression}
    if "payload" in overrides:
        out["payload_hex"] = overrides.pop("payload").hex()
    if "compressed" in overrides:
        out["compressed_hex"] = overrides.pop("compressed").hex()
    out.update(overrides)
    return out


def raw_chunk(data: bytes) -> dict:
    """A reply message of exactly these bytes (need not be a valid ResponseData)."""
    return {"raw_hex": data.hex()}


def reply(chunks=(), *, status=None, status_after: int | None = None, hold: float = 0,
          gate: str | None = None, gate_timeout: float = 60.0, chunk_delay: float = 0,
          repeat: int = 1) -> dict:
    """One scripted answer of the historical fake (see historical_server's doc)."""
    out = {"chunks": list(chunks)}
    if status is not None:
        code, message = status
        out["status"] = [int(code), message]
    if status_after is not None:
        out["status_after"] = status_after
    if hold:
        out["hold"] = hold
    if gate:
        out["gate"], out["gate_timeout"] = gate, gate_timeout
    if chunk_delay:
        out["chunk_delay"] = chunk_delay
    if repeat != 1:
        out["repeat"] = repeat
    return out


@dataclasses.dataclass
class KplxRequest:
    seq: int
    path: str
    request: bytes
    metadata: list[tuple[str, str]]
    started: float
    ended: float | None
    outcome: str | None

    @property
    def method(self) -> str:
        return self.path.rsplit("/", 1)[-1]

    def decoded(self) -> dict:
        """The request's identity block and query (see wire.decode_request)."""
        return wire.decode_request(self.request)

    def meta(self, name: str) -> str | None:
        return next((v for k, v in self.metadata if k == name), None)


def _method_name(path_or_method: str) -> str:
    return path_or_method.rsplit("/", 1)[-1]


class KplxFake(_FakeProcess):
    module = "historical_server"
    default_port = KPLX_PORT

    @property
    def target(self) -> str:
        return f"{self.host}:{self.port}"

    def script(self, method: str, chunks=(), **kw) -> None:
        """Sets one reply for a method ("GetStockHistoryEod", its full path, or "*" for any
        other); keyword arguments as reply(). Other methods keep their scripts."""
        self.script_sequence(method, [reply(chunks, **kw)])

    def script_sequence(self, method: str, replies: list[dict]) -> None:
        """Replies for successive calls of a method; the last one repeats."""
        script = self._get_script() or {"methods": {}}
        script["methods"][_method_name(method)] = list(replies)
        self._set_script(script)

    def release(self, gate: str) -> None:
        """Opens a gate: held calls waiting on it go on."""
        (self.dir / "gates" / gate).touch()

    def requests(self) -> list[KplxRequest]:
        """Calls since the last reset, in arrival order, with their end time once over."""
        calls, ends = {}, {}
        for e in self._events():
            if "path" in e:
                calls[e["seq"]] = e
            else:
                ends[e["seq"]] = e
        return [KplxRequest(seq, e["path"], bytes.fromhex(e["request_hex"]),
                            [tuple(m) for m in e["metadata"]], e["started"],
                            ends.get(seq, {}).get("ended"), ends.get(seq, {}).get("outcome"))
                for seq, e in sorted(calls.items())]

    def wait_ended(self, count: int, timeout: float = WAIT_TIMEOUT) -> list[KplxRequest]:
        """Waits until at least `count` calls since the last reset are over."""
        return self._wait_for(lambda r: sum(c.ended is not None for c in r) >= count,
                              timeout, f"{count} finished call(s)")

    def in_flight(self) -> int:
        return sum(c.ended is None for c in self.requests())

    def wait_in_flight(self, count: int, timeout: float = WAIT_TIMEOUT) -> list[KplxRequest]:
        """Waits until at least `count` calls are open at once (held by a gate, say)."""
        return self._wait_for(lambda r: sum(c.ended is None for c in r) >= count,
                              timeout, f"{count} call(s) in flight")

    def max_in_flight(self) -> int:
        """The most calls the fake had open at once since the last reset, each from its arrival
        to the end of its answer (before the client can see that end). A call whose end is not
        logged yet counts as open to the last: one that ends other than by its answer is logged
        over only when gRPC reports it (see historical_server), so wait_ended() for them first."""
        events = []
        for c in self.requests():
            events.append((c.started, 1))
            if c.ended is not None:
                events.append((c.ended, -1))
        peak = level = 0
        for _, step in sorted(events, key=lambda e: (e[0], e[1])):
            level += step
            peak = max(peak, level)
        return peak


# ---- streaming -------------------------------------------------------------------------------
# Actions of the streaming fake's scripts (see stream_server's doc).

def metadata(text: str = DEFAULT_PERMISSIONS) -> dict:
    return {"do": "metadata", "text": text}


def server_error(text: str) -> dict:
    return {"do": "error", "text": text}


def disconnect(reason: int) -> dict:
    return {"do": "disconnect", "reason": int(reason)}


def assign(contract_id: int, contract: dict) -> dict:
    """A CONTRACT frame: `contract` as stream_wire.contract() / option() make it."""
    return {"do": "contract", "id": contract_id, "contract": contract}


def tick(kind: str, contract_id: int, **values) -> dict:
    """A tick with named field values (stream_wire.TICK_FIELDS); missing fields are 0."""
    stream_wire.tick_fields(kind, values)  # unknown names fail here, not in the fake
    return {"do": "tick", "kind": kind, "contract_id": contract_id, "values": values}


def quote(contract_id: int, **values) -> dict:
    return tick("quote", contract_id, **values)


def trade(contract_id: int, **values) -> dict:
    return tick("trade", contract_id, **values)


def open_interest(contract_id: int, **values) -> dict:
    return tick("open_interest", contract_id, **values)


def ohlcvc(contract_id: int, **values) -> dict:
    return tick("ohlcvc", contract_id, **values)


def market_open() -> dict:
    return {"do": "market_open"}


def market_close() -> dict:
    return {"do": "market_close"}


def req_response(req_id: int, result: int = 0) -> dict:
    return {"do": "req_response", "req_id": req_id, "result": result}


def raw_frame(code: int, payload: bytes = b"") -> dict:
    return {"do": "frame", "code": int(code), "payload_hex": payload.hex()}


def pause(seconds: float) -> dict:
    return {"do": "sleep", "seconds": seconds}


def wait_for(code: int, count: int = 1, timeout: float = 10.0) -> dict:
    """Holds the script until the connection has received `count` frames of `code`."""
    return {"do": "wait_for", "code": int(code), "count": count, "timeout": timeout}


def gate(name: str, timeout: float = 60.0) -> dict:
    return {"do": "gate", "name": name, "timeout": timeout}


def stall(seconds: float) -> dict:
    """Neither reads nor writes for a while (a peer that stops reading)."""
    return {"do": "stall", "seconds": seconds}


def close(notify: bool = True) -> dict:
    """Closes the connection, with a TLS close alert unless notify=False."""
    return {"do": "close", "notify": notify}


def connection(login=None, then=(), *, respond: int | None = None,
               assign_from: int | None = None) -> dict:
    """One connection's script: login answer (default: METADATA DEFAULT_PERMISSIONS), then
    actions; respond: REQ_RESPONSE result for every request; assign_from: first contract id the
    fake assigns to subscribed contracts."""
    out = {"login": [metadata()] if login is None else list(login), "then": list(then)}
    if respond is not None:
        out["respond"] = respond
    if assign_from is not None:
        out["assign_from"] = assign_from
    return out


@dataclasses.dataclass
class WqtrFrame:
    conn: int
    seq: int
    time: float
    dir: str  # "in": sent by the client, "out": sent by the fake
    code: int
    payload: bytes

    def request(self) -> dict:
        """A subscribe/unsubscribe request's kind, req_id and contract (stream_wire)."""
        return stream_wire.decode_request(self.code, self.payload)

    def credentials(self) -> tuple[str, str]:
        return stream_wire.decode_credentials(self.payload)


class WqtrFake(_FakeProcess):
    module = "stream_server"
    default_port = WQTR_PORTS[0]

    def __init__(self, *args, also_ports=(), **kw):
        super().__init__(*args, **kw)
        self.also_ports = tuple(also_ports)

    def extra_args(self) -> list[str]:
        return [a for p in self.also_ports for a in ("--also-port", str(p))]

    def script(self, login=None, then=(), **kw) -> None:
        """The script of every new connection (see connection())."""
        self._set_script({"connection": connection(login, then, **kw)})

    def script_sequence(self, connections: list[dict]) -> None:
        """One script per connection in accept order, the last repeating."""
        self._set_script({"connection": list(connections)})

    def release(self, gate_name: str) -> None:
        (self.dir / "gates" / gate_name).touch()

    def frames(self) -> list[WqtrFrame]:
        """Frames both ways since the last reset, in order."""
        return [WqtrFrame(e["conn"], e["seq"], e["time"], e["dir"], e["code"],
                          bytes.fromhex(e["payload_hex"]))
                for e in self._events() if "dir" in e]

    def received(self, code: int | None = None) -> list[WqtrFrame]:
        """Frames the client sent, of one code, or all but pings."""
        return [f for f in self.frames() if f.dir == "in"
                and (f.code == code if code is not None else f.code != stream_wire.Code.PING)]

    def requests(self) -> list[WqtrFrame]:
        return self.received()

    def events(self, name: str | None = None, conn: int | None = None) -> list[dict]:
        """Connection events ("connected", "closed", ...) since the last reset, of one connection
        when `conn` is given (a connection of an earlier test may still log its end)."""
        return [e for e in self._events() if "event" in e and name in (None, e["event"])
                and conn in (None, e["conn"])]

    def wait_received(self, code: int, count: int = 1,
                      timeout: float = WAIT_TIMEOUT) -> list[WqtrFrame]:
        """Waits until the client has sent `count` frames of `code`; returns those frames."""
        self._wait_for(lambda _: len(self.received(code)) >= count, timeout,
                       f"{count} frame(s) of code {code}")
        return self.received(code)

    def wait_event(self, name: str, count: int = 1, timeout: float = WAIT_TIMEOUT,
                   conn: int | None = None) -> list[dict]:
        self._wait_for(lambda _: len(self.events(name, conn)) >= count, timeout,
                       f"{count} {name!r} event(s)")
        return self.events(name, conn)


# ---- proxy -----------------------------------------------------------------------------------

PROXY_PORT = 3128


class ProxyFake(_FakeProcess):
    """An HTTP proxy that tunnels CONNECT requests and logs each one's target."""

    module = "proxy_server"
    default_port = PROXY_PORT

    def __init__(self, *args, tls: str = "plain", **kw):
        super().__init__(*args, tls=tls, **kw)

    @property
    def url(self) -> str:
        return f"http://{self.host}:{self.port}"

    def requests(self) -> list[dict]:
        """Requests since the last reset: method, target ("host:port"), headers, client."""
        return self._events()

    def targets(self) -> list[str]:
        """The "host:port" of every CONNECT since the last reset, in order."""
        return [e["target"] for e in self._events() if e["method"] == "CONNECT"]

# ---- all services together -------------------------------------------------------------------

class FakeServices:
    """The login, historical and streaming fakes with a shared test CA.

    The streaming fake listens on streaming host A (port 20000); host B is a reserved address
    where nothing listens. env() gives the settings that point the library at them.
    """

    def __init__(self, base_dir: Path, *, kplx_tls: str = "trusted"):
        self.dir = Path(base_dir)
        self.pki = Pki(self.dir / "pki")
        self.login = LoginFake(self.pki, self.dir / "login")
        self.kplx = KplxFake(self.pki, self.dir / "kplx", tls=kplx_tls)
        self.wqtr = WqtrFake(self.pki, self.dir / "wqtr")
        self.wqtr_hosts = (random_loopback(), random_loopback())

    def start(self):
        try:
            self.login.start()
            self.kplx.start()
            self.wqtr.start()
        except BaseException:
            self.stop()
            raise
        self.wqtr_hosts = (self.wqtr.host, self.wqtr_hosts[1])
        return self

    def stop(self):
        for fake in (self.wqtr, self.kplx, self.login):
            fake.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def reset(self):
        self.login.reset()
        self.kplx.reset()
        self.wqtr.reset()

    def env(self) -> dict[str, str]:
        return {
            "QUORVANE_LOGIN_URL": self.login.url,
            "QUORVANE_TERMINAL_KEY": TERMINAL_KEY,
            "QUORVANE_KPLX_HOST": self.kplx.host,
            "QUORVANE_WQTR_HOST_A": self.wqtr_hosts[0],
            "QUORVANE_WQTR_HOST_B": self.wqtr_hosts[1],
            "SSL_CERT_FILE": str(self.pki.bundle),
        }

    @contextlib.contextmanager
    def environment(self):
        """Sets env() in os.environ for the block and restores what was there before."""
        saved = {k: os.environ.get(k) for k in self.env()}
        os.environ.update(self.env())
        try:
            yield self
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
