"""Self-tests of the fake services: what the end-to-end tests rely on them to do.

The login fake is driven by a stdlib HTTPS client; the historical fake by a grpcio client in a
subprocess (fakes.grpc_probe), which decodes replies with the protobuf runtime.
"""
from __future__ import annotations

import http.client
import json
import os
import re
import ssl
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from fakes.harness import (ABSENT, DEFAULT_SESSION_ID, TERMINAL_KEY, Null, Price, Timestamp,
                           chunk, raw_chunk, reply, session_reply)

pytestmark = pytest.mark.timeout(120)

LOGIN_PATH = "/identity/terminal/auth_user"
SERVICE = "/BetaEndpoints.BetaZorvikTerminal/"


def post_login(fake, email="ann@example.com", *, ca=None, timeout=30.0):
    """One login POST as the client makes it; returns (status, reason, body). `timeout` bounds
    each wait for the answer, once connected (connecting may take 30 s)."""
    if fake.tls == "plain":
        conn = http.client.HTTPConnection(fake.host, fake.port, timeout=30)
    else:
        context = ssl.create_default_context(cafile=ca or os.environ["SSL_CERT_FILE"])
        conn = http.client.HTTPSConnection(fake.host, fake.port, context=context, timeout=30)
    body = json.dumps({"email": email, "password": "pw"}, separators=(",", ":"))
    try:
        conn.connect()
        conn.sock.settimeout(timeout)
        conn.request("POST", LOGIN_PATH, body=body, headers={
            "VX-TERMINAL-KEY": TERMINAL_KEY, "Accept": "application/json",
            "Content-Type": "application/json"})
        response = conn.getresponse()
        return response.status, response.reason, response.read()
    finally:
        conn.close()


def test_login_default_reply_and_recorded_request(fakes):
    status, _, body = post_login(fakes.login)
    assert status == 200
    reply_json = json.loads(body)
    assert reply_json["sessionId"] == DEFAULT_SESSION_ID
    assert reply_json["user"]["email"] == "ann@example.com"

    [request] = fakes.login.wait_requests(1)
    assert (request.method, request.path) == ("POST", LOGIN_PATH)
    assert request.header("vx-terminal-key") == TERMINAL_KEY
    assert request.header("Accept") == "application/json"
    assert request.body == b'{"email":"ann@example.com","password":"pw"}'
    assert request.tls["version"].startswith("TLSv1.")
    assert os.environ["QUORVANE_LOGIN_URL"] == fakes.login.url
    assert fakes.login.url == f"https://{fakes.login.host}{LOGIN_PATH}"
    assert os.environ["QUORVANE_KPLX_HOST"] == fakes.kplx.host != fakes.login.host


@pytest.mark.parametrize("script, expected", [
    ({"by_email": {"ann@example.com": {"status": 401}}}, (401, "Unauthorized", b"")),
    ({"default": {"status": 404, "body": "nope"}}, (404, "Not Found", b"nope")),
    ({"default": {"status": 500, "body": "oops"}}, (500, "Internal Server Error", b"oops")),
    ({"default": {"status": 599, "body_hex": "ff fe"}}, (599, "", b"\xff\xfe")),
    ({"default": {"status": 200, "body": "<html>"}}, (200, "OK", b"<html>")),
    ({"default": session_reply("not-a-uuid", user=None)},
     (200, "OK", b'{"sessionId":"not-a-uuid"}')),
    ({"by_email": {"bob@example.com": {"status": 401}}}, (200, "OK", None)),
])
def test_login_scripted_replies(fakes, script, expected):
    fakes.login.script(**script)
    status, reason, body = post_login(fakes.login)
    assert (status, reason) == expected[:2]
    if expected[2] is not None:
        assert body == expected[2]


def test_login_reply_sequence_then_last_repeats(fakes):
    sequence = [{"status": 503, "body": "busy"}, session_reply()]
    fakes.login.script(default=sequence)
    assert [post_login(fakes.login)[0] for _ in range(3)] == [503, 200, 200]
    fakes.login.script(default=sequence)  # the same script again starts the sequence again
    assert post_login(fakes.login)[0] == 503
    assert len(fakes.login.requests()) == 4
    fakes.login.reset()
    assert fakes.login.requests() == []


# The client's wait for the answer: long where the fake answers at once (a loaded machine may
# be slow to), short of the fake's delay where it must time out.
@pytest.mark.parametrize("behaviour, error, timeout", [
    ({"close": True}, http.client.RemoteDisconnected, 30),
    ({"truncate": True, "body": "x" * 100}, http.client.IncompleteRead, 30),
    ({"delay": 3}, TimeoutError, 0.5),
    ({"body_delay": 3, "body": "late"}, TimeoutError, 0.5),
])
def test_login_misbehaviours(fakes, behaviour, error, timeout):
    fakes.login.script(default=behaviour)
    with pytest.raises(error):
        post_login(fakes.login, timeout=timeout)


@pytest.mark.parametrize("tls", ["untrusted", "wrong-host"])
def test_login_certificate_the_client_must_refuse(start_fake, tls):
    fake = start_fake("login", tls=tls)
    with pytest.raises(ssl.SSLCertVerificationError):
        post_login(fake)


def probe(fake, calls, *, parallel=False):
    """Runs fakes.grpc_probe against the fake; returns one result per call."""
    args = [sys.executable, "-m", "fakes.grpc_probe", fake.target]
    if fake.tls != "plain":
        args += ["--ca", os.environ["SSL_CERT_FILE"]]
    if parallel:
        args.append("--parallel")
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, PYTHONPATH=str(Path(__file__).resolve().parents[1]), TMPDIR=tmp)
        done = subprocess.run(args, input=json.dumps(calls), capture_output=True, text=True,
                              env=env, timeout=60)
        assert done.returncode == 0, done.stderr
        assert not os.listdir(tmp), "the probe left files in the temporary directory"
    return json.loads(done.stdout)


def test_kplx_chunks_decode_with_protobuf_runtime(fakes):
    headers = ["ms_of_day", "open", "when", "note", "gap", "missing"]
    rows = [[34200000, Price(18523, 8), Timestamp(1704205800000, 1), "é", None, ABSENT],
            [-1, Price(-5, 0), Timestamp(0), "", Null(3)]]
    fakes.kplx.script("GetStockHistoryEod", [
        chunk(headers, rows[:1]),
        chunk([], rows[1:], compression="none"),
        chunk(["symbol"], [["AAPL"]], compression="absent", pad_to=300),
        raw_chunk(b""),
    ])
    request = b"\x0a\x08\x0a\x06\x0a\x04abcd\x12\x00"  # session "abcd", empty query
    [result] = probe(fakes.kplx, [{"path": SERVICE + "GetStockHistoryEod",
                                   "request_hex": request.hex(),
                                   "metadata": [["x-probe", "1"]]}])
    assert result["code"] == 0
    first, second, third, empty = result["messages"]
    assert first["response"]["compressionDescription"] == {"algo": 1, "level": 3}
    assert first["table"] == {"headers": headers, "dataTable": [{"values": [
        {"number": "34200000"}, {"price": {"value": 18523, "type": 8}},
        {"timestamp": {"epochMs": "1704205800000", "zone": "Utc"}}, {"text": "é"},
        {"nullValue": "NULL_VALUE"}, {}]}]}
    assert second["response"]["compressionDescription"] == {}
    assert second["table"]["dataTable"][0]["values"] == [
        {"number": "-1"}, {"price": {"value": -5}}, {"timestamp": {}}, {"text": ""},
        {"nullValue": 3}]
    assert "compressionDescription" not in third["response"] and len(third["hex"]) == 600
    assert third["table"]["headers"] == ["symbol"]
    assert empty == {"hex": "", "response": {}, "table": {}, "canonical": True}
    assert all(m["canonical"] for m in result["messages"])
    for message in result["messages"][:3]:
        payload_size = int(message["response"]["originalSize"])
        assert payload_size > 0

    [recorded] = fakes.kplx.wait_ended(1)
    assert recorded.method == "GetStockHistoryEod" and recorded.outcome == "ok"
    assert recorded.request == request
    assert recorded.meta("x-probe") == "1"
    decoded = recorded.decoded()
    assert decoded["query_info"]["session_uuid"] == "abcd" and decoded["params"] == b""


def test_kplx_statuses_and_sequences(fakes):
    rows = chunk(["n"], [[1]])
    fakes.kplx.script("GetStockHistoryTrade", [rows, rows], status=(13, "boom"), status_after=1)
    fakes.kplx.script("GetStockHistoryQuote", status=(16, "who are you"))
    fakes.kplx.script_sequence("GetStockListDates", [reply(status=(14, "later")), reply([rows])])
    paths = ["GetStockHistoryTrade", "GetStockHistoryQuote", "GetStockListDates",
             "GetStockListDates", "GetIndexListDates"]
    results = probe(fakes.kplx, [{"path": SERVICE + p} for p in paths])
    summary = [(r["code"], r["details"], len(r["messages"])) for r in results]
    assert summary == [(13, "boom", 1), (16, "who are you", 0), (14, "later", 0), (0, "", 1),
                       (12, "fake: no script for GetIndexListDates", 0)]
    assert [c.outcome for c in fakes.kplx.wait_ended(5)] == ["status"] * 3 + ["ok", "status"]


def test_kplx_gate_holds_calls_until_released(fakes):
    fakes.kplx.script("*", [chunk(["n"], [[7]])], gate="go")
    calls = [{"path": SERVICE + "GetStockListSymbols"}] * 3
    args = [sys.executable, "-m", "fakes.grpc_probe", fakes.kplx.target,
            "--ca", os.environ["SSL_CERT_FILE"], "--parallel"]
    env = dict(os.environ, PYTHONPATH=str(Path(__file__).resolve().parents[1]))
    with subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                          env=env) as proc:
        proc.stdin.write(json.dumps(calls))
        proc.stdin.close()
        try:
            fakes.kplx.wait_requests(3)
            assert fakes.kplx.in_flight() == 3
            fakes.kplx.release("go")
            results = json.loads(proc.stdout.read())
            assert proc.wait(30) == 0
        finally:
            proc.kill()
    assert [len(r["messages"]) for r in results] == [1, 1, 1]
    assert [c.outcome for c in fakes.kplx.wait_ended(3)] == ["ok"] * 3
    assert fakes.kplx.max_in_flight() == 3


def test_kplx_plaintext_and_foreign_paths(start_fake):
    fake = start_fake("kplx", tls="plain")
    fake.script("GetCalendarOpenToday", [chunk(["date"], [[20240102]], compression="none")])
    results = probe(fake, [{"path": SERVICE + "GetCalendarOpenToday"},
                           {"path": "/Other.Service/GetCalendarOpenToday"}])
    assert [(r["code"], len(r["messages"])) for r in results] == [(0, 1), (12, 0)]
    assert [c.path for c in fake.requests()] == [SERVICE + "GetCalendarOpenToday"]


def test_pytest_process_has_no_grpc_runtime(fakes):
    assert "grpc" not in sys.modules


def test_the_readme_program_scripts_fakes_of_its_own():
    # tests/fakes/README.md, "From a program", run as written from the repository's top.
    root = Path(__file__).resolve().parents[2]
    readme = (root / "tests" / "fakes" / "README.md").read_text()
    program = re.search(r"## From a program\n.*?```python\n(.*?)```", readme, re.DOTALL).group(1)
    done = subprocess.run([sys.executable, "-c", program], cwd=root, capture_output=True,
                          text=True, timeout=100)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines() == ["20240102 187.15 185.64"]
