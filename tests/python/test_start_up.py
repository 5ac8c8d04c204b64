"""The start-up as Python sees it: web login time-outs, the interpreter lock held through the
login, and the internal-error exception with a runtime that fails to build and then builds."""
import os
import subprocess
import sys
import textwrap

from fakes.harness import session_reply
from support import connect, paused_through, python_pauses, run_python

CONNECT = textwrap.dedent("""
    import sys, time, quorvane
    start = time.monotonic()
    try:
        quorvane.Quorvane(quorvane.Credentials(sys.argv[1], "p"), quorvane.Config.dev())
        print("connected")
    except BaseException as e:
        print(type(e).__name__ + ": " + str(e))
    print(time.monotonic() - start)
""")


def test_login_time_outs(fakes):
    # The whole login may take 10 s: headers later than that, or a body that stalls past it, end
    # it. The three run at once, each in its own process (a constructor holds the GIL).
    fakes.login.script(by_email={
        "late@example.com": {**session_reply(), "delay": 13},
        "stall@example.com": {**session_reply(), "body_delay": 13},
        "stall500@example.com": {"status": 500, "body": "oops", "body_delay": 13},
    })
    runs = {email: subprocess.Popen([sys.executable, "-c", CONNECT, email],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for email in ["late@example.com", "stall@example.com", "stall500@example.com"]}
    out = {}
    for email, run in runs.items():
        stdout, stderr = run.communicate(timeout=60)
        assert run.returncode == 0, stderr
        message, elapsed = stdout.splitlines()
        out[email] = (message, float(elapsed))
    assert out["late@example.com"][0].startswith("ConnectionError: Ostrel API request failed: ")
    assert out["stall@example.com"][0].startswith(
        "ConnectionError: failed to parse Ostrel API response: ")
    assert out["stall500@example.com"][0] == \
        "ConnectionError: Ostrel API returned HTTP 500 Internal Server Error: <unreadable>"
    # Each ended by the client's own limit: had it waited for the server (13 s), it would have
    # logged in or read "oops". Not before the 10 s it allows (less what curl's clock and
    # Python's may differ by): 5 s is the connect limit alone.
    assert all(elapsed > 9.5 for _, elapsed in out.values()), out
    assert not fakes.kplx.requests()


def test_the_constructor_holds_the_interpreter_lock_through_the_login(fakes):
    fakes.login.script(default={**session_reply(), "delay": 1.0})
    with python_pauses() as pauses:
        connect()
    # No Python ran from the login's arrival at the fake until its reply, a second later.
    [login] = fakes.login.requests()
    assert paused_through(pauses, login.time, login.time + 1.0), (login.time, pauses)


RUNTIME = textwrap.dedent("""
    import os, quorvane
    make = lambda: quorvane.Quorvane(quorvane.Credentials("a@example.com", "p"),
                                     quorvane.Config.dev())
    try:
        make()
    except Exception:
        print("caught as Exception")
    except BaseException as e:
        t = type(e)
        print(t.__module__, t.__name__, t.__bases__ == (BaseException,), e.args)
    del os.environ["QUORVANE_FAIL_RUNTIME_BUILD"]
    print(repr(make()))
""")


def test_a_runtime_that_fails_to_build_is_the_internal_error_then_builds(fakes):
    env = dict(os.environ, QUORVANE_FAIL_RUNTIME_BUILD="no threads today")
    done = run_python(RUNTIME, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "quorvane PanicException True "
        "('building the asynchronous runtime failed: no threads today',)",
        "Quorvane(historical=connected, streaming=none)",
    ]
    assert len(fakes.login.requests()) == 1  # the failed call ended before the login

