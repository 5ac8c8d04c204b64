"""Fake HTTP proxy: answers CONNECT with a tunnel to the named address, nothing else.

Shows which of the client's connections a proxy setting reaches: every CONNECT is logged before
the tunnel is opened. Any other request gets 405 and the connection is closed.

Log (JSON lines): one record per request: seq, time, method, target ("host:port"), headers
(pairs in order), client address.
"""
from __future__ import annotations

import socket
import threading
import time

from fakes.common import (EventLog, exit_address_in_use, parse_arguments, serve_until_stopped,
                          signal_ready)

HEAD_LIMIT = 16384
CONNECT_TIMEOUT = 10.0


def read_head(sock: socket.socket) -> bytes | None:
    """The request head up to its blank line, or None if the client closed or sent too much."""
    head = b""
    while b"\r\n\r\n" not in head:
        data = sock.recv(4096)
        if not data or len(head) > HEAD_LIMIT:
            return None
        head += data
    return head


def pump(source: socket.socket, sink: socket.socket) -> None:
    """Copies bytes one way until either side ends, then ends the other side's writing."""
    try:
        while data := source.recv(65536):
            sink.sendall(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def serve(client: socket.socket, address, log: EventLog) -> None:
    with client:
        head = read_head(client)
        if head is None:
            return
        lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        method, target, _ = (lines[0].split(" ") + ["", "", ""])[:3]
        headers = [line.split(":", 1) for line in lines[1:] if ":" in line]
        log.write({"seq": log.next_seq(), "time": time.time(), "method": method,
                   "target": target, "headers": [[k, v.strip()] for k, v in headers],
                   "client": f"{address[0]}:{address[1]}"})
        if method != "CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        host, _, port = target.rpartition(":")
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), CONNECT_TIMEOUT)
        except (OSError, ValueError):
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        with upstream:
            upstream.settimeout(None)
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
            back.start()
            pump(client, upstream)
            back.join()


def main() -> None:
    args = parse_arguments(__doc__)
    log = EventLog(args.state_dir / "requests.jsonl")
    try:
        listener = socket.create_server((args.host, args.port), reuse_port=False)
    except OSError as err:
        exit_address_in_use(err)

    def accept_forever():
        while True:
            client, address = listener.accept()
            threading.Thread(target=serve, args=(client, address, log), daemon=True).start()

    threading.Thread(target=accept_forever, daemon=True).start()
    signal_ready(args.state_dir / "ready.json", args.host, listener.getsockname()[1])
    serve_until_stopped()


if __name__ == "__main__":
    main()
