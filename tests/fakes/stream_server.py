"""Fake streaming server: framed protocol over TLS (or plain TCP), one script per connection.

Each accepted connection waits for the client's credentials frame, answers with the script's
login actions (by default a METADATA frame with DEFAULT_PERMISSIONS), then plays the script's
other actions in order, while it records every frame the client sends.

Script (JSON): {"connection": conn or [conn, ...]}; a list gives one entry per connection in
accept order, the last repeating. A conn:
  "login":       actions answering the credentials frame (default: metadata DEFAULT_PERMISSIONS)
  "then":        actions played after those
  "respond":     answer every subscribe/unsubscribe request with REQ_RESPONSE of this result
  "assign_from": before that answer, assign the next id (from this number on) to the contract of
                 every subscribe request whose contract has no id yet on this connection
Actions ({"do": ...}):
  frame (code, payload_hex)      metadata (text)       error (text)      disconnect (reason)
  contract (id, contract)        tick (kind, contract_id, values: {field: int})
  market_open, market_close      (send START / STOP and reset the tick encoder's delta state)
  req_response (req_id, result)  sleep (seconds)       close (notify: send a TLS close alert)
  wait_for (code, count, timeout): until this connection has received `count` frames of `code`
  gate (name, timeout)           stall (seconds): neither read nor write
After the last action the fake keeps reading, silent, until the client closes.

Log (JSON lines): {"conn", "seq", "time", "dir": "in" | "out", "code", "payload_hex"} per frame
(one the fake sends logged before it goes out, so that a client that got it finds it logged),
and {"conn", "seq", "time", "event", "detail"} for "connected", "handshake_failed", "closed",
"wait_timeout" and "script_done".
"""
from __future__ import annotations

import socket
import ssl
import threading
import time
from pathlib import Path

from fakes import stream_wire as sw
from fakes.common import (EventLog, Script, exit_address_in_use, parse_arguments,
                          serve_until_stopped, signal_ready, wait_gate)

DEFAULT_PERMISSIONS = "stock=2 options=1 indices=0"
POLL = 0.01       # how long one read waits while actions are pending
IDLE_POLL = 0.1   # ... and once the script is done
SEND_TIMEOUT = 10.0
DEFAULT_CONNECTION = {"login": [{"do": "metadata", "text": DEFAULT_PERMISSIONS}], "then": []}


class ConnectionClosed(Exception):
    pass


class Connection:
    """One client connection, run on a thread of its own: reads and writes happen on that one
    thread (an SSL object must not be used by two threads at once)."""

    def __init__(self, server: "StreamServer", sock: socket.socket, conn_id: int, script: dict):
        self.server, self.sock, self.id = server, sock, conn_id
        self.script = script
        self.reader = sw.FrameReader()
        self.encoder = sw.TickEncoder()
        self.received: dict[int, int] = {}
        self.logged_in = False
        self.assigned: dict[str, int] = {}
        self.next_contract_id = script.get("assign_from")
        self.actions = list(script.get("login", DEFAULT_CONNECTION["login"])) + \
            list(script.get("then", []))
        self.blocked_until = None  # deadline of the action in progress (sleep, wait_for, gate)

    # logging

    def _event(self, event: str, detail=None) -> None:
        log = self.server.log
        log.write({"conn": self.id, "seq": log.next_seq(), "time": time.time(), "event": event,
                   "detail": detail})

    def _frame_record(self, direction: str, code: int, payload: bytes) -> None:
        log = self.server.log
        log.write({"conn": self.id, "seq": log.next_seq(), "time": time.time(), "dir": direction,
                   "code": code, "payload_hex": payload.hex()})

    # I/O

    def send(self, code: int, payload: bytes = b"") -> None:
        self._frame_record("out", code, payload)
        self.sock.settimeout(SEND_TIMEOUT)
        try:
            self.sock.sendall(sw.frame(code, payload))
        except OSError as err:
            raise ConnectionClosed(f"send failed: {err}") from err

    def _read(self, timeout: float) -> None:
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except (TimeoutError, ssl.SSLWantReadError):
            return
        except OSError as err:
            raise ConnectionClosed(f"read failed: {err}") from err
        if not data:
            raise ConnectionClosed("end of stream")
        for code, payload in self.reader.feed(data):
            self._frame_record("in", code, payload)
            self.received[code] = self.received.get(code, 0) + 1
            if code == sw.Code.CREDENTIALS:
                self.logged_in = True
            elif self.logged_in:
                self._answer_request(code, payload)

    def _answer_request(self, code: int, payload: bytes) -> None:
        if code not in sw.SUBSCRIBE_CODES and code not in sw.UNSUBSCRIBE_CODES:
            return
        if len(payload) < 5:
            return
        request = sw.decode_request(code, payload)
        contract = request.get("contract")
        if (self.next_contract_id is not None and request.get("subscribe") and contract
                and sw.contract_text(contract) not in self.assigned):
            cid = self.next_contract_id
            self.next_contract_id += 1
            self.assigned[sw.contract_text(contract)] = cid
            self.send(sw.Code.CONTRACT, sw.contract_payload(cid, contract))
        if self.script.get("respond") is not None:
            self.send(sw.Code.REQ_RESPONSE,
                      sw.req_response_payload(request["req_id"], self.script["respond"]))

    # script

    def _credentials_seen(self) -> bool:
        return self.received.get(sw.Code.CREDENTIALS, 0) > 0

    def _run_action(self, action: dict) -> bool:
        """Performs one action; False while it has to wait (it is tried again later)."""
        do = action["do"]
        now = time.monotonic()
        if do in ("sleep", "wait_for", "gate") and self.blocked_until is None:
            self.blocked_until = now + float(action.get("seconds", action.get("timeout", 10.0)))
        if do == "sleep":
            if now < self.blocked_until:
                return False
        elif do == "wait_for":
            if self.received.get(int(action["code"]), 0) < int(action.get("count", 1)):
                if now < self.blocked_until:
                    return False
                self._event("wait_timeout", action)
        elif do == "gate":
            if not (self.server.gates / action["name"]).exists():
                if now < self.blocked_until:
                    return False
                self._event("wait_timeout", action)
        elif do == "stall":
            time.sleep(float(action["seconds"]))
        elif do == "frame":
            self.send(int(action["code"]), bytes.fromhex(action.get("payload_hex", "")))
        elif do == "metadata":
            self.send(sw.Code.METADATA, action["text"].encode())
        elif do == "error":
            self.send(sw.Code.ERROR, action["text"].encode())
        elif do == "disconnect":
            self.send(sw.Code.DISCONNECTED, sw.disconnect_payload(int(action["reason"])))
        elif do == "contract":
            self.send(sw.Code.CONTRACT, sw.contract_payload(int(action["id"]), action["contract"]))
        elif do == "tick":
            kind = action["kind"]
            fields = sw.tick_fields(kind, action.get("values", {}))
            code = sw.TICK_CODES[kind]
            self.send(code, self.encoder.encode(code, int(action["contract_id"]), fields))
        elif do in ("market_open", "market_close"):
            self.encoder.clear()
            self.send(sw.Code.START if do == "market_open" else sw.Code.STOP)
        elif do == "req_response":
            self.send(sw.Code.REQ_RESPONSE,
                      sw.req_response_payload(int(action["req_id"]), int(action["result"])))
        elif do == "close":
            self._close(notify=bool(action.get("notify", True)))
            raise ConnectionClosed("closed by script")
        else:
            raise ValueError(f"unknown action {do!r}")
        self.blocked_until = None
        return True

    def _play(self) -> None:
        # Nothing is answered before the credentials frame.
        while self.actions and self._credentials_seen():
            if not self._run_action(self.actions[0]):
                return
            self.actions.pop(0)
            if not self.actions:
                self._event("script_done")

    def _close(self, notify: bool) -> None:
        if notify and isinstance(self.sock, ssl.SSLSocket):
            try:
                self.sock.settimeout(0.2)
                self.sock = self.sock.unwrap()  # sends close_notify; the answer is not awaited long
            except (OSError, ValueError):
                pass
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def run(self) -> None:
        try:
            if isinstance(self.sock, ssl.SSLSocket):
                self.sock.settimeout(10.0)
                try:
                    self.sock.do_handshake()
                except (OSError, ssl.SSLError) as err:
                    self._event("handshake_failed", str(err))
                    self.sock.close()
                    return
            self._event("connected", {"tls": self.sock.version()
                                      if isinstance(self.sock, ssl.SSLSocket) else None})
            while True:
                self._play()
                self._read(POLL if self.actions else IDLE_POLL)
        except ConnectionClosed as end:
            self._event("closed", str(end))
        finally:
            try:
                self.sock.close()
            except OSError:
                pass


class StreamServer:
    def __init__(self, state_dir: Path, tls: ssl.SSLContext | None):
        self.script = Script(state_dir / "script.json", {})
        self.log = EventLog(state_dir / "requests.jsonl")
        self.gates = state_dir / "gates"
        self.tls = tls
        self._ids = 0
        self._lock = threading.Lock()

    def listen(self, host: str, port: int) -> socket.socket:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind((host, port))  # no SO_REUSEADDR: a second fake on the address must fail
        sock.listen(16)
        return sock

    def serve(self, listener: socket.socket) -> None:
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.tls is not None:
                sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
            with self._lock:
                self._ids += 1
                conn_id = self._ids
            script = self.script.pick(lambda s: ("connection", s.get("connection")))
            connection = Connection(self, sock, conn_id, script or DEFAULT_CONNECTION)
            threading.Thread(target=connection.run, daemon=True).start()


def main() -> None:
    args = parse_arguments(__doc__, lambda p: p.add_argument(
        "--also-port", type=int, action="append", default=[],
        help="a further port to listen on"))
    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
    server = StreamServer(args.state_dir, tls)
    listeners = []
    try:
        for port in [args.port, *args.also_port]:
            listeners.append(server.listen(args.host, port))
    except OSError as err:
        exit_address_in_use(err)
    for listener in listeners:
        threading.Thread(target=server.serve, args=(listener,), daemon=True).start()
    signal_ready(args.state_dir / "ready.json", args.host, args.port)
    serve_until_stopped()


if __name__ == "__main__":
    main()
