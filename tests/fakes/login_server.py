"""Fake web login service: HTTPS (or plain HTTP) that answers POSTs from a script.

Script (JSON): {"default": reply or [reply, ...], "by_email": {"<email>": reply or [...]}}.
The reply for a request is chosen by the "email" of its JSON body, else the default; a list is
consumed one reply per call, the last repeating. A reply:
  "status":     HTTP status (default 200)
  "reason":     reason phrase (default: the standard one)
  "json":       body, written as compact JSON with content type application/json
  "body":       body as text (content type text/plain unless "headers" say otherwise)
  "body_hex":   body as raw bytes
  "headers":    extra response headers
  "delay":      seconds to wait before answering
  "body_delay": seconds between the response head and the body
  "close":      close the connection without answering (after "delay")
  "truncate":   announce the body's full length but send only its first half, then close
Without a script, POST "/identity/terminal/auth_user" gets 200 with DEFAULT_SESSION_ID and a
user whose e-mail is the request's; other paths get 404.

Log (JSON lines): one record per request: seq, time, method, path, version, headers (pairs in
order), body_hex, tls (version, cipher), client address.
"""
from __future__ import annotations

import json
import socket
import ssl
import threading
import time
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from fakes.common import (EventLog, Script, exit_address_in_use, parse_arguments,
                          serve_until_stopped, signal_ready)

LOGIN_PATH = "/identity/terminal/auth_user"
DEFAULT_SESSION_ID = "3f2b8c1e-7a4d-4e9b-9c6f-0d1e2a3b4c5d"


def default_reply(email: str) -> dict:
    return {"status": 200, "json": {
        "sessionId": DEFAULT_SESSION_ID,
        "user": {"email": email, "stockSubscription": 2, "optionsSubscription": 1,
                 "indicesSubscription": 0, "interestRateSubscription": 0},
        "sessionCreated": "2024-01-02T03:04:05Z"}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30  # a client that stalls mid-request must not pin a thread for ever
    server: "LoginServer"

    def do_POST(self):
        self._answer()

    do_GET = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_POST

    def log_message(self, format, *args):  # quiet: the request log is the record
        pass

    def _read_body(self) -> bytes:
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(body)
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def _answer(self):
        body = self._read_body()
        conn = self.connection
        tls = ({"version": conn.version(), "cipher": conn.cipher()[0]}
               if isinstance(conn, ssl.SSLSocket) else None)
        self.server.log.write({
            "seq": self.server.log.next_seq(), "time": time.time(), "method": self.command,
            "path": self.path, "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()], "body_hex": body.hex(),
            "tls": tls, "client": list(self.client_address)})
        email = None
        try:
            email = json.loads(body).get("email")
        except (ValueError, AttributeError):
            pass
        reply = self.server.script.pick(lambda s: self._choose(s, email))
        if reply is None:
            reply = (default_reply(email) if self.path == LOGIN_PATH and self.command == "POST"
                     else {"status": 404, "body": "not found"})
        self._send(reply)

    @staticmethod
    def _choose(script: dict, email):
        by_email = script.get("by_email", {})
        if email in by_email:
            return f"email:{email}", by_email[email]
        return "default", script.get("default")

    def _send(self, reply: dict):
        time.sleep(reply.get("delay", 0))
        if reply.get("close"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        headers = dict(reply.get("headers", {}))
        if "json" in reply:
            body = json.dumps(reply["json"], separators=(",", ":")).encode()
            headers.setdefault("Content-Type", "application/json")
        elif "body_hex" in reply:
            body = bytes.fromhex(reply["body_hex"])
        else:
            body = reply.get("body", "").encode()
            headers.setdefault("Content-Type", "text/plain; charset=utf-8")
        status = reply.get("status", 200)
        reason = reply.get("reason")
        if reason is None:
            reason = HTTPStatus(status).phrase if status in HTTPStatus._value2member_map_ else ""
        self.send_response_only(status, reason)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.flush()
        time.sleep(reply.get("body_delay", 0))
        if reply.get("truncate"):
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if self.command != "HEAD":
            self.wfile.write(body)


class LoginServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, state_dir: Path, tls: ssl.SSLContext | None):
        self.script = Script(state_dir / "script.json", {})
        self.log = EventLog(state_dir / "requests.jsonl")
        self.tls = tls
        super().__init__(address, Handler)

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls is not None:
            # The handshake runs in the handler thread, so a stalled client blocks only itself.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        pass  # a client that aborts the handshake (e.g. an untrusted certificate) is expected


def main() -> None:
    args = parse_arguments(__doc__)

    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
    try:
        server = LoginServer((args.host, args.port), args.state_dir, tls)
    except OSError as err:
        exit_address_in_use(err)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    signal_ready(args.state_dir / "ready.json", args.host, server.server_address[1])
    serve_until_stopped()


if __name__ == "__main__":
    main()
