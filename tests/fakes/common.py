"""What both fake servers share: the script file, the request log and the ready signal.

A fake reads its script from a JSON file that the harness replaces atomically, so a script is
always seen whole; it appends one JSON line per event to its log, written with a single write so
lines never interleave. Imports no gRPC.
"""
from __future__ import annotations

import argparse
import json
import os
import signal
import sys
import threading
import time
from pathlib import Path

# Exit status of a fake that could not bind its address; the harness then tries another address.
EXIT_ADDRESS_IN_USE = 98


def parse_arguments(doc: str, extra=None) -> argparse.Namespace:
    """The command line every fake takes from the harness; extra(parser) adds a fake's own."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--state-dir", type=Path, required=True)
    parser.add_argument("--cert", help="PEM certificate chain; no TLS when not given")
    parser.add_argument("--key", help="PEM private key")
    if extra:
        extra(parser)
    return parser.parse_args()


def write_json_atomically(path: Path, obj) -> None:
    tmp = path.with_name(f".{path.name}.{os.getpid()}.{threading.get_ident()}.tmp")
    tmp.write_text(json.dumps(obj))
    os.replace(tmp, path)


class Script:
    """The current script, reloaded whenever the file's content changes, with per-key call
    counters.

    A reply entry may be a list: the n-th call for that key gets element n, the last repeats.
    Counters restart when a new script is loaded; the harness puts a fresh "generation" into
    every script it writes, so writing the same replies again restarts them too. The file is
    compared by content, not by its status: two writes within one timestamp tick may have the
    same size and even the same (reused) inode. The harness also writes each script's generation
    into a small file beside it, after the script: while that file is there and unchanged, the
    script is not read again (a script of a large reply takes longer to read than to serve).
    """

    def __init__(self, path: Path, default):
        self._path = path
        self._generation_path = path.with_suffix(".generation")
        self._default = default
        self._lock = threading.Lock()
        self._raw = None
        self._generation = None
        self._data = default
        self._calls: dict[str, int] = {}

    def pick(self, lookup) -> object:
        """Calls lookup(script) -> (key, entry) under the lock; returns the entry for this call."""
        with self._lock:
            self._reload()
            key, entry = lookup(self._data)
            if isinstance(entry, list):
                n = self._calls.get(key, 0)
                self._calls[key] = n + 1
                entry = entry[min(n, len(entry) - 1)] if entry else None
            return entry

    def _reload(self) -> None:
        try:
            generation = self._generation_path.read_bytes()
        except FileNotFoundError:
            generation = None
        if generation is not None and generation == self._generation:
            return
        self._generation = generation
        try:
            raw = self._path.read_bytes()
        except FileNotFoundError:
            raw = None
        if raw != self._raw:
            self._raw, self._calls = raw, {}
            self._data = self._default if raw is None else json.loads(raw)


class EventLog:
    """Appends JSON lines to the log file; each record gets a sequence number."""

    def __init__(self, path: Path):
        self._fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        self._lock = threading.Lock()
        self._seq = 0

    def next_seq(self) -> int:
        with self._lock:
            self._seq += 1
            return self._seq

    def write(self, record: dict) -> None:
        os.write(self._fd, (json.dumps(record) + "\n").encode())


def signal_ready(path: Path, host: str, port: int) -> None:
    write_json_atomically(path, {"host": host, "port": port, "pid": os.getpid()})


def wait_gate(gate_dir: Path, name: str, timeout: float, still_wanted=lambda: True) -> bool:
    """Blocks until the harness opens the named gate (creates its file); False on time-out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and still_wanted():
        if (gate_dir / name).exists():
            return True
        time.sleep(0.01)
    return False


def exit_address_in_use(err: Exception) -> None:
    print(f"cannot bind: {err}", file=sys.stderr, flush=True)
    sys.exit(EXIT_ADDRESS_IN_USE)


def serve_until_stopped() -> None:
    """Blocks until SIGTERM or SIGINT, or until the harness that started this fake is gone."""
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    parent = os.getppid()
    while not stop.wait(0.5):
        if os.getppid() != parent:  # orphaned: a killed test run must not leave fakes behind
            return
