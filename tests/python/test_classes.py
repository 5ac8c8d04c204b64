import inspect
import pathlib

import pytest

import quorvane
from quorvane import Config, Credentials

LINES_MSG = "creds.txt must contain at least 2 lines (email + password), got {}"


@pytest.mark.parametrize("email, shown", [
    ("  MiXed@Example.COM\t", '"mixed@example.com"'),
    ("\u00a0\u3000User@X.org\u2028", '"user@x.org"'),
    ("\u0130X@y", '"i\\u{307}x@y"'),                # full lower-casing, combining dot escaped
    ("\u039f\u03a3@x", '"\u03bf\u03c2@x"'),           # final sigma
    ('a"b\\c\'d@x', '"a\\"b\\\\c\'d@x"'),             # single quote unescaped
    ("a\tb\rc\nd\x00e\x7f\u00a0f\u200bg", '"a\\tb\\rc\\nd\\0e\\u{7f}\\u{a0}f\\u{200b}g"'),
    ("", '""'),
])
def test_credentials_repr_shows_normalised_email_only(email, shown):
    creds = Credentials(email, "  s3cret Pass  ")
    assert repr(creds) == f"Credentials(email={shown})"
    assert str(creds) == repr(creds)
    assert "s3cret" not in repr(creds)


def test_credentials_arguments():
    assert repr(Credentials(password="p", email="E@x")) == 'Credentials(email="e@x")'
    with pytest.raises(TypeError, match="'email'"):
        Credentials(b"e@x", "p")
    with pytest.raises(TypeError, match="'password'"):
        Credentials("e@x", None)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'password'"):
        Credentials("e@x")
    with pytest.raises(TypeError):
        Credentials("e@x", "p", "extra")
    with pytest.raises(TypeError, match="unexpected keyword argument 'user'"):
        Credentials("e@x", user="p")


def test_credentials_is_opaque():
    creds = Credentials("e@x", "p")
    for name in ("email", "password"):
        assert not hasattr(creds, name)
    with pytest.raises(AttributeError):
        creds.email = "other@x"
    with pytest.raises(TypeError):
        Credentials.from_file = None


def test_from_file(tmp_path):
    path = tmp_path / "my-login.txt"
    path.write_bytes(b"  Me@Host.ORG \r\n  pass word \r\n# a comment\n")
    creds = Credentials.from_file(str(path))
    assert type(creds) is Credentials
    assert repr(creds) == 'Credentials(email="me@host.org")'
    assert repr(Credentials.from_file(path=str(path))) == repr(creds)


@pytest.mark.parametrize("content, message", [
    (b"me@host.org\n", LINES_MSG.format(1)),
    (b"", LINES_MSG.format(0)),
    (b"  \n\t\n", "email (line 1) is empty"),
    (b"\nme@host.org\npw\n", "email (line 1) is empty"),
    (b"me@host.org\n \xe3\x80\x80\n", "password (line 2) is empty"),
])
def test_from_file_content_errors(tmp_path, content, message):
    path = tmp_path / "my-login.txt"  # the line count's text names creds.txt whatever the path
    path.write_bytes(content)
    with pytest.raises(ConnectionError) as info:
        Credentials.from_file(str(path))
    assert info.value.args == (message,)


def test_from_file_read_errors(tmp_path):
    missing = str(tmp_path / "missing.txt")
    with pytest.raises(ConnectionError) as info:
        Credentials.from_file(missing)
    assert str(info.value) == (f"failed to read credentials file {missing}: "
                               "No such file or directory (os error 2)")

    bad = tmp_path / "bad.txt"
    bad.write_bytes(b"me@host.org\npa\xffss\n")
    with pytest.raises(ConnectionError) as info:
        Credentials.from_file(str(bad))
    assert str(info.value) == f"failed to read credentials file {bad}: stream did not contain valid UTF-8"

    with pytest.raises(TypeError, match="'path'"):
        Credentials.from_file(pathlib.Path(missing))
    with pytest.raises(TypeError):
        Credentials.from_file()


def test_config_presets_and_repr(monkeypatch):
    monkeypatch.setenv("QUORVANE_KPLX_HOST", "kplx.example.test")
    assert repr(Config.production()) == "Config(kplx=kplx.example.test:443, wqtr_hosts=4)"
    assert repr(Config.dev()) == "Config(kplx=kplx.example.test:443, wqtr_hosts=2)"
    # An instance keeps the host of the moment it was made.
    prod = Config.production()
    monkeypatch.setenv("QUORVANE_KPLX_HOST", "moved.example.test")
    assert repr(prod) == "Config(kplx=kplx.example.test:443, wqtr_hosts=4)"
    monkeypatch.delenv("QUORVANE_KPLX_HOST")
    assert repr(Config.production()).endswith(":443, wqtr_hosts=4)")


def test_config_has_no_constructor():
    with pytest.raises(TypeError) as info:
        Config()
    assert str(info.value) == "cannot create 'quorvane.Config' instances"
    with pytest.raises(TypeError):
        Config.__new__(Config)
    assert type(Config.production()) is Config
    assert not hasattr(Config.dev(), "kplx_host")


def test_signatures_and_docstrings():
    assert Credentials.__module__ == "quorvane" and Config.__module__ == "quorvane"
    assert str(inspect.signature(Credentials)) == "(email, password)"
    assert Credentials.__doc__ is None
    assert Credentials.from_file.__text_signature__ == "(path)"
    assert Credentials.from_file.__doc__ == \
        "Load credentials from a file (line 1 = email, line 2 = password)."
    assert Config.__doc__ is None
    assert Config.production.__text_signature__ == "()"
    assert Config.production.__doc__.startswith("Production configuration")
    assert Config.dev.__text_signature__ == "()"
    assert Config.dev.__doc__ == "Dev configuration (shorter timeouts)."


def test_registered_first_in_order():
    assert quorvane.__all__[:2] == ["Credentials", "Config"]
