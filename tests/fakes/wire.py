"""Protocol-buffer wire helpers for the fake services.

Writes the historical reply messages (ResponseData, DataTable and its cells) from a JSON-friendly
description, and reads request messages field by field so tests can check what the client sent.
Hand-written rather than generated: the fakes must also produce malformed and unusual encodings, and
the writer is checked against the protobuf runtime in the self-tests. Imports no gRPC (this module is
loaded into the pytest process that also loads the library's own gRPC runtime).
"""
from __future__ import annotations

import struct

WIRE_VARINT, WIRE_I64, WIRE_LEN, WIRE_I32 = 0, 1, 2, 5
ZONE_NEW_YORK, ZONE_UTC = 0, 1


# ---- writer ----------------------------------------------------------------------------------

def varint(value: int) -> bytes:
    """Varint of a value; negative values are sign-extended to 64 bits as int32/int64 require."""
    value &= (1 << 64) - 1
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def key(field: int, wire_type: int) -> bytes:
    return varint(field << 3 | wire_type)


def len_field(field: int, payload: bytes) -> bytes:
    return key(field, WIRE_LEN) + varint(len(payload)) + payload


def int_field(field: int, value: int, *, always: bool = False) -> bytes:
    """A varint scalar; proto3 leaves out zero unless the field has presence (oneof members)."""
    if value == 0 and not always:
        return b""
    return key(field, WIRE_VARINT) + varint(value)


def _text_bytes(value) -> bytes:
    if isinstance(value, str):
        return value.encode()
    if isinstance(value, dict) and "text_hex" in value:
        return bytes.fromhex(value["text_hex"])
    raise ValueError(f"not a text: {value!r}")


def encode_cell(cell) -> bytes:
    """Body of one DataValue from its JSON form.

    str -> Text, int -> Number, None -> NullValue 0, {"price": v, "type": t} -> Price,
    {"epoch_ms": ms, "zone": z} -> Timestamp, {"null": n} -> NullValue n,
    {"text_hex": "..."} -> Text with exactly these bytes (may be invalid UTF-8), {} -> no member.
    """
    if cell is None:
        return int_field(5, 0, always=True)
    if isinstance(cell, bool):
        raise ValueError("booleans have no cell type; use 0/1")
    if isinstance(cell, int):
        return int_field(2, cell, always=True)
    if isinstance(cell, str) or (isinstance(cell, dict) and "text_hex" in cell):
        return len_field(1, _text_bytes(cell))
    if isinstance(cell, dict):
        if not cell:
            return b""
        if "price" in cell:
            return len_field(3, int_field(1, cell["price"]) + int_field(2, cell.get("type", 0)))
        if "epoch_ms" in cell:
            return len_field(4, int_field(1, cell["epoch_ms"]) + int_field(2, cell.get("zone", 0)))
        if "null" in cell:
            return int_field(5, cell["null"], always=True)
    raise ValueError(f"unknown cell form: {cell!r}")


def encode_table(headers, rows) -> bytes:
    """A serialized DataTable: header names, then rows of cells."""
    out = bytearray()
    for header in headers:
        out += len_field(1, _text_bytes(header))
    for row in rows:
        out += len_field(2, b"".join(len_field(1, encode_cell(cell)) for cell in row))
    return bytes(out)


def _padded(message: bytes, size: int) -> bytes:
    """Appends an unknown field (number 15) so the message is exactly `size` bytes long."""
    room = size - len(message) - 1  # one byte for the key 0x7A
    for length_bytes in range(1, 6):
        payload = room - length_bytes
        if payload >= 0 and len(varint(payload)) == length_bytes:
            return message + len_field(15, b"\0" * payload)
    raise ValueError(f"cannot pad a {len(message)}-byte message to {size} bytes")


def encode_chunk(chunk: dict) -> bytes:
    """One serialized ResponseData from its JSON form.

    {"raw_hex": "..."}: these exact bytes. Otherwise the payload is the DataTable of "headers" and
    "rows" (or the bytes of "payload_hex"), compressed per "compression": "zstd" (default), "none"
    (description present, algo 0) or "absent" (no description). "algo", "level" and
    "original_size" override what goes on the wire; "pad_to" pads the message to an exact size;
    "compressed_hex" is sent as compressed_data unchanged (algo 1 unless compression is "none").
    """
    if "raw_hex" in chunk:
        return bytes.fromhex(chunk["raw_hex"])
    if "payload_hex" in chunk:
        payload = bytes.fromhex(chunk["payload_hex"])
    else:
        payload = encode_table(chunk.get("headers", []), chunk.get("rows", []))
    compression = chunk.get("compression", "zstd")
    level = chunk.get("level", 3 if compression == "zstd" else 0)
    if "compressed_hex" in chunk:
        data, algo = bytes.fromhex(chunk["compressed_hex"]), 1 if compression == "zstd" else 0
    elif compression == "zstd":
        import zstandard  # only the fake server process encodes compressed replies
        data = zstandard.ZstdCompressor(level=level).compress(payload)
        algo = 1
    elif compression in ("none", "absent"):
        data, algo = payload, 0
    else:
        raise ValueError(f"unknown compression {compression!r}")
    algo = chunk.get("algo", algo)
    message = len_field(1, data) if data else b""
    if compression != "absent":
        message += len_field(2, int_field(1, algo) + int_field(2, level))
    message += int_field(3, chunk.get("original_size", len(payload)))
    if "pad_to" in chunk:
        message = _padded(message, chunk["pad_to"])
    return message


ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
ZSTD_MAX_BLOCK = 128 << 10


def zstd_fill_frame(prefix: bytes, fill: int, count: int, window_log: int = 20) -> bytes:
    """A zstd frame of `prefix` followed by `count` bytes of value `fill`, built block by block
    (a raw block, then run-length blocks of at most 128 KiB): gigabytes of output from a few
    bytes per block, without ever holding the output. No content size, no checksum."""
    def block(kind: int, size: int, body: bytes, last: bool) -> bytes:
        return (size << 3 | kind << 1 | int(last)).to_bytes(3, "little") + body
    parts = [ZSTD_MAGIC, bytes([0x00, (window_log - 10) << 3])]
    full, rest = divmod(count, ZSTD_MAX_BLOCK)
    runs = [ZSTD_MAX_BLOCK] * full + ([rest] if rest else [])
    if prefix or not runs:
        parts.append(block(0, len(prefix), prefix, not runs))
    for i, run in enumerate(runs):
        parts.append(block(1, run, bytes([fill]), i == len(runs) - 1))
    return b"".join(parts)


# ---- reader ----------------------------------------------------------------------------------

def read_varint(buf: bytes, pos: int) -> tuple[int, int]:
    result = shift = 0
    while True:
        if pos >= len(buf) or shift > 63:
            raise ValueError("truncated or overlong varint")
        byte = buf[pos]
        pos += 1
        result |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return result, pos


def fields(buf: bytes) -> list[tuple[int, int, object]]:
    """All top-level fields of a message in wire order: (number, wire type, int or bytes)."""
    out, pos = [], 0
    while pos < len(buf):
        tag, pos = read_varint(buf, pos)
        number, wire_type = tag >> 3, tag & 7
        if wire_type == WIRE_VARINT:
            value, pos = read_varint(buf, pos)
        elif wire_type == WIRE_LEN:
            length, pos = read_varint(buf, pos)
            value, pos = buf[pos:pos + length], pos + length
            if pos > len(buf):
                raise ValueError("length past the end of the message")
        elif wire_type in (WIRE_I64, WIRE_I32):
            width = 8 if wire_type == WIRE_I64 else 4
            value, pos = buf[pos:pos + width], pos + width
        else:
            raise ValueError(f"unsupported wire type {wire_type}")
        out.append((number, wire_type, value))
    return out


def double(value: bytes) -> float:
    return struct.unpack("<d", value)[0]


def decode_request(buf: bytes) -> dict:
    """The envelope of a historical request: its identity block, spelled out, and its query.

    Returns {"query_info": {"session_uuid", "properties", "client_name", "client_detail",
    "client_version"} or None, "params": query bytes or None, "params_fields": fields(params)}.
    """
    query_info = params = None
    for number, _, value in fields(buf):
        if number == 1:
            query_info = value
        elif number == 2:
            params = value
    info = None
    if query_info is not None:
        info = {"session_uuid": None, "properties": {}, "client_name": "", "client_detail": "",
                "client_version": ""}
        names = {3: "client_name", 4: "client_detail", 5: "client_version"}
        for number, _, value in fields(query_info):
            if number == 1:
                info["session_uuid"] = "".join(v.decode() for n, _, v in fields(value) if n == 1)
            elif number == 2:
                entry = {n: v.decode() for n, _, v in fields(value)}
                info["properties"][entry.get(1, "")] = entry.get(2, "")
            elif number in names:
                info[names[number]] = value.decode()
    return {"query_info": info, "params": params,
            "params_fields": fields(params) if params is not None else None}
