"""Fake historical server: gRPC over HTTP/2, TLS or plaintext, replies from a script.

Every method path under "/BetaEndpoints.BetaZorvikTerminal/" is served by one raw-bytes handler
(no message classes: requests are logged as they arrived, replies are sent as scripted bytes).

Script (JSON): {"methods": {"<GetMethod>" or "*": reply or [reply, ...]}}; a list is consumed one
reply per call, the last repeating. A reply:
  "chunks":      ResponseData messages, each as wire.encode_chunk takes it
  "status":      [code, message]: end with this status instead of OK
  "status_after": send the status after this many chunks (default: after all)
  "hold":        seconds to wait before answering
  "gate":        wait (up to "gate_timeout" s, default 60) until the harness opens this gate
  "chunk_delay": seconds between chunks
  "repeat":      send the chunks this many times over (a long reply from a small script)
Unscripted methods end with UNIMPLEMENTED.

Log (JSON lines): {"seq", "path", "request_hex", "metadata", "peer", "started"} on arrival and
{"seq", "ended", "outcome"} when the call is over ("ok", "status" or "cancelled"). A call the
handler answers is logged over as the handler finishes its answer, before its status goes out,
so that a client that has seen its end finds it logged; a call that ends otherwise, when gRPC
reports its end (which may come after the client has seen it and started its next call).
"""
from __future__ import annotations

import threading
import time
from concurrent import futures
from pathlib import Path

import grpc

from fakes import wire
from fakes.common import (EventLog, Script, exit_address_in_use, parse_arguments,
                          serve_until_stopped, signal_ready, wait_gate)

SERVICE_PREFIX = "/BetaEndpoints.BetaZorvikTerminal/"


def _identity(data: bytes) -> bytes:
    return data


def _metadata_json(metadata) -> list:
    return [[k, v.hex() if isinstance(v, bytes) else v] for k, v in (metadata or ())]


class Fake:
    def __init__(self, state_dir: Path):
        self.script = Script(state_dir / "script.json", {"methods": {}})
        self.log = EventLog(state_dir / "requests.jsonl")
        self.gates = state_dir / "gates"

    def serve(self, path: str, request: bytes, context: grpc.ServicerContext):
        seq = self.log.next_seq()
        self.log.write({"seq": seq, "path": path, "request_hex": request.hex(),
                        "metadata": _metadata_json(context.invocation_metadata()),
                        "peer": context.peer(), "started": time.time()})
        done, end_logged = threading.Event(), threading.Lock()

        def log_end(outcome):
            if end_logged.acquire(blocking=False):  # once: by the answer or by the call's end
                self.log.write({"seq": seq, "ended": time.time(), "outcome": outcome})

        def on_end():
            done.set()
            log_end("cancelled")
        context.add_callback(on_end)

        def answer(result):
            log_end(result)  # before the status goes out

        method = path[len(SERVICE_PREFIX):]
        reply = self.script.pick(lambda s: (method, s["methods"].get(method, s["methods"].get("*"))))
        if reply is None:
            answer("status")
            context.set_code(grpc.StatusCode.UNIMPLEMENTED)
            context.set_details(f"fake: no script for {method}")
            return
        if reply.get("hold"):
            done.wait(reply["hold"])
        if reply.get("gate") and not wait_gate(self.gates, reply["gate"],
                                               reply.get("gate_timeout", 60.0),
                                               lambda: not done.is_set()):
            answer("status")
            context.set_code(grpc.StatusCode.UNAVAILABLE)
            context.set_details(f"fake: gate {reply['gate']} never opened")
            return
        chunks = reply.get("chunks", []) * reply.get("repeat", 1)
        status = reply.get("status")
        count = len(chunks) if status is None else reply.get("status_after", len(chunks))
        for i, chunk in enumerate(chunks[:count]):
            if i and reply.get("chunk_delay"):
                time.sleep(reply["chunk_delay"])
            if not context.is_active():
                return
            yield _encoded(chunk)
        if status is not None:
            code, message = status
            context.set_code(_status_code(code))
            context.set_details(message)
            answer("status")
        else:
            answer("ok")


def _encoded(chunk: dict) -> bytes:
    """The chunk's message, encoded once per script load (big tables are slow to encode)."""
    message = chunk.get("_encoded")
    if message is None:
        message = chunk["_encoded"] = wire.encode_chunk(chunk)
    return message


def _status_code(code: int) -> grpc.StatusCode:
    for status in grpc.StatusCode:
        if status.value[0] == code:
            return status
    raise ValueError(f"unknown gRPC status code {code}")


class RawHandler(grpc.GenericRpcHandler):
    def __init__(self, fake: Fake):
        self._fake = fake

    def service(self, details):
        path = details.method
        if not path.startswith(SERVICE_PREFIX):
            return None  # gRPC answers UNIMPLEMENTED
        return grpc.unary_stream_rpc_method_handler(
            lambda request, context: self._fake.serve(path, request, context),
            request_deserializer=_identity, response_serializer=_identity)


def main() -> None:
    args = parse_arguments(__doc__)

    options = [
        ("grpc.so_reuseport", 0),  # a second server on the same address must fail, not share
        ("grpc.max_send_message_length", -1),
        ("grpc.max_receive_message_length", -1),
        ("grpc.keepalive_permit_without_calls", 1),
        ("grpc.http2.min_recv_ping_interval_without_data_ms", 1000),
        ("grpc.http2.max_ping_strikes", 0),
    ]
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=64),
                         handlers=[RawHandler(Fake(args.state_dir))], options=options)
    address = f"{args.host}:{args.port}"
    try:
        if args.cert:
            creds = grpc.ssl_server_credentials(
                [(Path(args.key).read_bytes(), Path(args.cert).read_bytes())])
            bound = server.add_secure_port(address, creds)
        else:
            bound = server.add_insecure_port(address)
    except RuntimeError as err:
        exit_address_in_use(err)
    if bound == 0:
        exit_address_in_use(RuntimeError(f"failed to bind {address}"))
    server.start()
    signal_ready(args.state_dir / "ready.json", args.host, bound)
    serve_until_stopped()
    server.stop(grace=0).wait(5)


if __name__ == "__main__":
    main()
