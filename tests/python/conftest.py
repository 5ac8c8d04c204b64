"""Fixtures that run the fake services (tests/fakes) for the end-to-end tests.

`fakes` gives a test the running login, historical and streaming fakes, with scripts and request
logs reset, and the environment pointing the library at them (login URL, terminal key, historical
host, streaming host A (the streaming fake) and B (nothing listens there), SSL_CERT_FILE = the
test CA). `start_fake` starts extra fakes for one test, for example one whose certificate the
client must refuse.

Never import grpc here: this process also loads the library's own gRPC runtime.
"""
from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from fakes import harness  # noqa: E402


@pytest.fixture(scope="session")
def fake_services(tmp_path_factory):
    """The fakes and their test CA, started once per session and stopped at its end."""
    services = harness.FakeServices(tmp_path_factory.mktemp("fakes"))
    with services, services.environment():
        yield services


@pytest.fixture
def fakes(fake_services):
    """The session's fakes, unscripted and with empty request logs, environment in place."""
    fake_services.reset()
    with fake_services.environment():  # undoes what a previous test may have changed
        yield fake_services


@pytest.fixture
def start_fake(fake_services, tmp_path):
    """start_fake("login" | "kplx" | "wqtr" | "proxy", tls=..., port=...) -> a fresh fake,
    stopped after the test.

    tls: "trusted", "wrong-host" (certificate for another address), "untrusted" (unknown CA)
    or "plain" (the proxy's only mode).
    """
    kinds = {"login": harness.LoginFake, "kplx": harness.KplxFake, "wqtr": harness.WqtrFake,
             "proxy": harness.ProxyFake}
    started = []

    def start(kind: str, **options):
        fake = kinds[kind](fake_services.pki, tmp_path / f"{kind}-{len(started)}", **options)
        started.append(fake)
        return fake.start()

    yield start
    for fake in started:
        fake.stop()
