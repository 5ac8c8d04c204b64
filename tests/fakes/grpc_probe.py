"""A grpcio client for the fakes' self-tests; runs in a process of its own.

`python -m fakes.grpc_probe TARGET [--ca BUNDLE] [--parallel] < calls.json` where calls.json is a
list of {"path", "request_hex", "metadata": [[k, v], ...]}. Prints a JSON list with, per call:
the status code and details, and per received message its hex, the ResponseData and the DataTable
inside it as decoded by the protobuf runtime (from reply_messages.proto, compiled here), and
whether the runtime's own encoding of that table is byte-identical to what was received.
"""
from __future__ import annotations

import argparse
import importlib
import json
import sys
import tempfile
from concurrent import futures
from pathlib import Path

import grpc
import zstandard
from google.protobuf import json_format
from grpc_tools import protoc

PROTO = Path(__file__).with_name("reply_messages.proto")


def compile_messages():
    # The generated module is only needed until it is imported: nothing is left behind.
    include = str(Path(protoc.__file__).parent / "_proto")
    with tempfile.TemporaryDirectory(prefix="probe-proto-") as out:
        if protoc.main(["protoc", f"-I{PROTO.parent}", f"-I{include}", f"--python_out={out}",
                        PROTO.name]) != 0:
            raise RuntimeError("protoc failed")
        sys.path.insert(0, out)
        try:
            return importlib.import_module("reply_messages_pb2")
        finally:
            sys.path.remove(out)


def describe(pb, message: bytes) -> dict:
    response = pb.ResponseData.FromString(message)
    out = {"hex": message.hex(), "response": json_format.MessageToDict(response)}
    algo = response.compression_description.algo
    payload = response.compressed_data
    if algo == 1:
        payload = zstandard.ZstdDecompressor().decompress(payload)
    if algo in (0, 1):
        table = pb.DataTable.FromString(payload)
        out["table"] = json_format.MessageToDict(table)
        out["canonical"] = table.SerializeToString() == payload
    return out


def call(channel, pb, spec: dict) -> dict:
    stream = channel.unary_stream(spec["path"], request_serializer=None,
                                  response_deserializer=None)
    responses = stream(bytes.fromhex(spec.get("request_hex", "")),
                       metadata=[tuple(m) for m in spec.get("metadata", [])], timeout=30)
    messages = []
    try:
        for message in responses:
            messages.append(describe(pb, message))
    except grpc.RpcError:
        pass
    return {"code": responses.code().value[0], "details": responses.details(),
            "messages": messages}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("target")
    parser.add_argument("--ca", help="trusted CA bundle; plaintext when not given")
    parser.add_argument("--parallel", action="store_true")
    args = parser.parse_args()
    calls = json.load(sys.stdin)
    pb = compile_messages()
    if args.ca:
        creds = grpc.ssl_channel_credentials(Path(args.ca).read_bytes())
        channel = grpc.secure_channel(args.target, creds)
    else:
        channel = grpc.insecure_channel(args.target)
    grpc.channel_ready_future(channel).result(timeout=30)
    workers = len(calls) if args.parallel else 1
    with futures.ThreadPoolExecutor(max_workers=max(workers, 1)) as pool:
        results = list(pool.map(lambda spec: call(channel, pb, spec), calls))
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
