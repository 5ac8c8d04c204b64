"""The environment: the README's table names every variable the module reads, each setting is
read when the README says, and the proxy variables reach the connections the README says.

The proxy cases run the client against the fakes with a fake HTTP proxy (fakes.proxy_server) that
logs every CONNECT before it opens the tunnel, so a connection made without the proxy is one the
log does not name once the client is connected.
"""
from __future__ import annotations

import re
from pathlib import Path

import pytest

import quorvane
from fakes.harness import ProxyFake
from support import connect

pytestmark = pytest.mark.timeout(120)

ROOT = Path(__file__).resolve().parents[2]
# What the module is built from: the wheel holds the extension alone, no Python files.
MODULE_SOURCES = ("src", "python", "vxbe")
TABLE_HEADER = "| variable | what | when read |"

# C and C++: a call that reads one variable, and the process's environment block itself.
ENV_CALL = re.compile(r"\b(?:secure_getenv|getenv|gpr_getenv|GetEnv)\s*\(\s*([^)]*)\)")
ENV_BLOCK = re.compile(r"\benviron\b")
# Python: os.environ[...], os.environ.get(...), os.getenv(...) and the environment block.
PY_ENV_READ = re.compile(r"\bos\.(?:environ(?:\.get)?\s*[\[(]|getenv\s*\()\s*([^\])]*)[\])]")
PY_ENV_BLOCK = re.compile(r"\bos\.environb?\b")
LITERAL = re.compile(r'^"([^"]+)"$|^\'([^\']+)\'$')
# A variable's name as a string literal, for a read whose name comes from a table in its file.
NAME_LITERAL = re.compile(r'"([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)"')
C_COMMENT_OR_LITERAL = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|//[^\n]*|/\*.*?\*/',
                                  re.DOTALL)


def without_comments(code: str) -> str:
    """C++ code with its comments blanked (line numbers kept), its literals as they are."""
    def blank(match):
        text = match.group(0)
        if text.startswith(("//", "/*")):
            return re.sub(r"[^\n]", " ", text)
        return text
    return C_COMMENT_OR_LITERAL.sub(blank, code)


def line_of(text: str, offset: int) -> int:
    return text.count("\n", 0, offset) + 1


def environment_reads() -> tuple[dict[str, list[str]], list[str]]:
    """(variable -> where the module reads it, reads whose variable cannot be told)."""
    reads: dict[str, list[str]] = {}
    unknown = []
    for folder in MODULE_SOURCES:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix in (".cpp", ".hpp", ".h", ".cc", ".c"):
                code, call, block = without_comments(path.read_text()), ENV_CALL, ENV_BLOCK
            elif path.suffix == ".py":
                code, call, block = path.read_text(), PY_ENV_READ, PY_ENV_BLOCK
            else:
                continue
            where = lambda offset: f"{path.relative_to(ROOT)}:{line_of(code, offset)}"
            spans = []
            for match in call.finditer(code):
                spans.append(match.span())
                argument = match.group(1).split(",")[0].strip()  # the name comes first
                literal = LITERAL.match(argument)
                # A name held in a table of the same file (the deployment settings): every name
                # literal of the file counts as read.
                names = ([literal.group(1) or literal.group(2)] if literal
                         else NAME_LITERAL.findall(code))
                if not names:
                    unknown.append(f"{where(match.start())}: {match.group(0)}")
                for name in names:
                    reads.setdefault(name, []).append(where(match.start()))
            for match in block.finditer(code):
                if not any(start <= match.start() < end for start, end in spans):
                    unknown.append(f"{where(match.start())}: {match.group(0)}")
    return reads, unknown


def readme_table() -> set[str]:
    """The variables the README's table of environment variables names."""
    lines = (ROOT / "README.md").read_text().splitlines()
    assert lines.count(TABLE_HEADER) == 1, f"the README has no single table headed {TABLE_HEADER}"
    rows = []
    for line in lines[lines.index(TABLE_HEADER) + 2:]:
        if not line.startswith("|"):
            break
        rows.append(line.split("|")[1])
    return {name for cell in rows for name in re.findall(r"`([A-Za-z_][A-Za-z0-9_]*)`", cell)}


def test_the_readme_table_names_every_variable_the_module_reads():
    reads, unknown = environment_reads()
    assert not unknown, ("the module reads the environment where this test cannot tell the "
                         "variable; name it in a literal:\n" + "\n".join(unknown))
    assert reads, "no read of the environment found: has the module's source moved?"
    table = readme_table()
    missing = {name: reads[name] for name in sorted(set(reads) - table)}
    extra = sorted(table - set(reads))
    assert not missing, ("the README's table of environment variables lacks variables the module "
                         "reads; add a row for each:\n" +
                         "\n".join(f"{name} (read at {', '.join(where)})"
                                   for name, where in missing.items()))
    assert not extra, ("the README's table of environment variables names variables the module "
                       f"does not read; remove them: {', '.join(extra)}")


def test_the_examples_login_variables_are_theirs_alone():
    examples = "".join(p.read_text() for p in sorted((ROOT / "examples").glob("*.py")))
    reads, _ = environment_reads()
    for name in ("QUORVANE_EMAIL", "QUORVANE_PASSWORD"):
        assert f'os.environ.get("{name}"' in examples
        assert name not in reads and name not in readme_table()


@pytest.mark.parametrize("preset", ["dev", "production"])
def test_each_setting_is_read_when_it_is_used(fakes, monkeypatch, preset):
    # The historical host is taken by the preset; the login URL and terminal key by the login.
    # (The streaming hosts, by start_streaming(): test_streaming's test of the four endpoints.)
    fakes.kplx.script("*", [])
    monkeypatch.setenv("QUORVANE_LOGIN_URL", "https://login.example.invalid/nowhere")
    monkeypatch.setenv("QUORVANE_TERMINAL_KEY", "key when the preset is made")
    config = getattr(quorvane.Config, preset)()
    monkeypatch.setenv("QUORVANE_KPLX_HOST", "kplx.example.invalid")
    monkeypatch.setenv("QUORVANE_LOGIN_URL", fakes.login.url)
    monkeypatch.setenv("QUORVANE_TERMINAL_KEY", "key at the login")
    client = connect(config)
    [login] = fakes.login.requests()
    assert login.header("VX-TERMINAL-KEY") == "key at the login"
    assert client.stock_list_symbols() == []
    assert [call.method for call in fakes.kplx.requests()] == ["GetStockListSymbols"]


def test_an_empty_setting_counts_as_unset(monkeypatch):
    monkeypatch.delenv("QUORVANE_KPLX_HOST", raising=False)
    unset = repr(quorvane.Config.dev())
    monkeypatch.setenv("QUORVANE_KPLX_HOST", "")
    assert repr(quorvane.Config.dev()) == unset
    monkeypatch.setenv("QUORVANE_KPLX_HOST", "kplx.example.test")
    assert repr(quorvane.Config.dev()) != unset


def test_the_root_bundle_is_read_as_each_connection_opens(fakes, start_fake, monkeypatch,
                                                          tmp_path):
    fakes.kplx.script("*", [])
    stream = start_fake("wqtr", also_ports=(20001,))  # every endpoint answers: each reads it
    monkeypatch.setenv("QUORVANE_WQTR_HOST_A", stream.host)
    monkeypatch.setenv("QUORVANE_WQTR_HOST_B", stream.host)
    client = connect()
    missing = str(tmp_path / "gone.pem")
    monkeypatch.setenv("SSL_CERT_FILE", missing)
    unreadable = f"cannot read root bundle {missing}: No such file or directory (os error 2)"
    assert client.stock_list_symbols() == []  # the channel took the bundle when it was made
    with pytest.raises(RuntimeError) as info:
        client.start_streaming()
    assert str(info.value) == (f"WQTR connection error: TLS setup for {stream.host}:20001 "
                               f"failed: {unreadable}")
    with pytest.raises(ConnectionError) as info:
        connect()
    assert str(info.value) == f"failed to build HTTP client: {unreadable}"
    monkeypatch.setenv("SSL_CERT_FILE", str(fakes.pki.bundle))
    client.start_streaming()
    client.stop_streaming()


# ---- proxies ---------------------------------------------------------------------------------

PROXY_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                   "ALL_PROXY", "grpc_proxy", "no_proxy", "NO_PROXY", "no_grpc_proxy")


@pytest.fixture(scope="module")
def running_proxy(fake_services, tmp_path_factory):
    with ProxyFake(fake_services.pki, tmp_path_factory.mktemp("proxy")) as proxy:
        yield proxy


@pytest.fixture
def proxy(running_proxy, fakes, monkeypatch):
    """The fake proxy, its log emptied, and no proxy variable set."""
    running_proxy.reset()
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return running_proxy


def host_of(fakes, name):
    return {"login": fakes.login.host, "kplx": fakes.kplx.host}[name]


def last_part(fakes, name):
    """The host's address but its first number: a suffix of the name, not a domain of it."""
    return host_of(fakes, name).split(".", 1)[1]


# Variables set (P: the proxy's URL; "login", "kplx": that fake's host; a callable: its value
# from the fakes) -> the connections that went through the proxy.
PROXY_CASES = {
    "https_proxy": ({"https_proxy": "P"}, {"login", "kplx"}),
    "HTTPS_PROXY": ({"HTTPS_PROXY": "P"}, {"login"}),
    "http_proxy": ({"http_proxy": "P"}, {"kplx"}),
    "HTTP_PROXY": ({"HTTP_PROXY": "P"}, set()),
    "grpc_proxy": ({"grpc_proxy": "P"}, {"kplx"}),
    "all_proxy": ({"all_proxy": "P"}, {"login"}),
    "ALL_PROXY": ({"ALL_PROXY": "P"}, {"login"}),
    "empty grpc_proxy": ({"https_proxy": "P", "grpc_proxy": ""}, {"login"}),
    "grpc_proxy https": ({"grpc_proxy": lambda f, p: p.url.replace("http:", "https:")}, set()),
    "no_proxy": ({"https_proxy": "P", "no_proxy": lambda f, p: f"{f.login.host},{f.kplx.host}"},
                 set()),
    "NO_PROXY": ({"https_proxy": "P", "NO_PROXY": lambda f, p: f"{f.login.host},{f.kplx.host}"},
                 {"kplx"}),
    "no_proxy *": ({"https_proxy": "P", "no_proxy": "*"}, {"kplx"}),
    "no_proxy CIDR": ({"https_proxy": "P", "no_proxy": "127.0.0.0/8"}, {"kplx"}),
    "no_proxy suffix": ({"https_proxy": "P",
                         "no_proxy": lambda f, p: f"{last_part(f, 'login')},{last_part(f, 'kplx')}"},
                        {"login"}),
    "no_grpc_proxy": ({"https_proxy": "P", "no_grpc_proxy": lambda f, p: f.kplx.host},
                      {"login"}),
}


@pytest.mark.parametrize("variables, proxied", PROXY_CASES.values(), ids=PROXY_CASES.keys())
def test_the_proxy_variables_each_connection_follows(fakes, proxy, monkeypatch, variables,
                                                     proxied):
    for name, value in variables.items():
        monkeypatch.setenv(name, proxy.url if value == "P" else
                           value(fakes, proxy) if callable(value) else value)
    connect()
    # Logged before its tunnel opened: a connection through the proxy is in the log by now.
    through = {f"{host_of(fakes, name)}:443" for name in proxied}
    assert set(proxy.targets()) == through


def test_the_stream_follows_no_proxy_variable(fakes, proxy, monkeypatch):
    for name in PROXY_VARIABLES:
        if not name.startswith("no"):
            monkeypatch.setenv(name, proxy.url)
    client = connect()
    client.start_streaming()
    client.stop_streaming()
    assert len(fakes.wqtr.events("connected")) == 1
    assert not [target for target in proxy.targets() if target.endswith((":20000", ":20001"))]
    assert set(proxy.targets()) == {f"{fakes.login.host}:443", f"{fakes.kplx.host}:443"}
