"""Threads, fork() and stale arrays: clear errors, never a crash or a hang."""

from __future__ import annotations

import multiprocessing
import pickle
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import drel

from conftest import RATE


def run_python(code: str, timeout: float = 30) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout)


def test_read_into_never_writes_through_a_stale_address(server):
    # A buffer big enough to be unmapped when freed: a write through its old
    # address is a crash, not silent damage.
    done = run_python("""
        import time, numpy as np, drel
        with drel.Capture() as capture:
            out = np.zeros(1 << 18, np.float32)
            capture.read_into(out)
            try:
                out.resize(1 << 19, refcheck=False)  # moved: the old pages unmapped
            except ValueError:
                print("resize refused")
            time.sleep(0.2)
            n = capture.read_into(out)
            assert 0 < n <= out.size, n
            print("read", n)
    """)
    assert done.returncode == 0, done.stderr
    assert "read" in done.stdout


def test_close_waits_for_reads_under_way_in_other_threads(server):
    for _ in range(10):
        capture = drel.Capture()
        capture.start()
        errors = []

        def reader():
            out = np.empty(4800, np.float32)
            try:
                while True:
                    capture.read_into(out)
            except ValueError as e:  # closed
                errors.append(e)

        threads = [threading.Thread(target=reader) for _ in range(2)]
        for t in threads:
            t.start()
        time.sleep(0.02)
        capture.close()
        for t in threads:
            t.join(5)
        assert len(errors) == 2 and all("closed" in str(e) for e in errors)


def use_after_fork(capture, results):
    began = time.monotonic()
    for what in (lambda: capture.read(100), capture.start,
                 lambda: next(capture.frames()), drel.Capture):
        try:
            what()
            results.put("no error")
        except drel.DrelError as e:
            results.put(e)  # pickled on its way back
    capture.close()
    results.put(time.monotonic() - began)


def capture_in_child(results):
    with drel.Capture() as capture:
        results.put(capture.record(0.2).size)


def test_fork_children_get_clear_errors_at_once_and_spawn_children_capture(server):
    with drel.Capture() as capture:
        capture.read(RATE)
        before = len(server.clients())
        fork = multiprocessing.get_context("fork")
        results = fork.Queue()
        child = fork.Process(target=use_after_fork, args=(capture, results))
        child.start()
        errors = [results.get(timeout=10) for _ in range(4)]
        took = results.get(timeout=10)
        child.join(10)
        assert child.exitcode == 0
        for e in errors:
            assert isinstance(e, drel.FailedError), e
            assert "fork" in str(e) and e.code == -4
        assert took < 0.5, f"the child's calls took {took:.2f} s"
        # The parent's capture is undisturbed.
        assert len(server.clients()) == before
        time.sleep(0.1)
        assert capture.read(RATE).size > 0

        for method in ("spawn", "forkserver"):
            context = multiprocessing.get_context(method)
            results = context.Queue()
            child = context.Process(target=capture_in_child, args=(results,))
            child.start()
            assert results.get(timeout=30) == RATE // 5, method
            child.join(10)
            assert child.exitcode == 0, method


def test_a_fork_child_that_inherited_captures_exits_at_once_and_cleanly(server):
    done = run_python("""
        import os, sys, time, drel
        running, stopped = drel.Capture(), drel.Capture()
        running.start()
        pid = os.fork()
        if pid == 0:
            began = time.monotonic()
            try:
                running.read(10)
                sys.exit(5)
            except drel.FailedError:
                pass
            del running, stopped       # collected: destroyed in the child
            sys.exit(0 if time.monotonic() - began < 0.5 else 6)
        began = time.monotonic()
        _, status = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(status), round(time.monotonic() - began, 2))
        time.sleep(0.1)
        print("parent reads", running.read(4800).size > 0)
    """)
    assert done.returncode == 0, done.stderr
    code, took = done.stdout.split("\n")[0].split()[1:]
    assert code == "0", done.stderr
    assert float(took) < 1.0
    assert "parent reads True" in done.stdout


def test_errors_pickle_with_their_code_and_message():
    for e in (drel.FailedError(-4, "why"), drel.DrelError(-99, ""),
              drel.SamplesLostError(7, "7 samples")):
        back = pickle.loads(pickle.dumps(e))
        assert type(back) is type(e) and str(back) == str(e)
        assert getattr(back, "code", None) == getattr(e, "code", None)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="PulseAudio statuses")
def test_server_statuses_are_spelled_out(monkeypatch, tmp_path):
    monkeypatch.setenv("PULSE_SERVER", f"unix:{tmp_path}/nothing-here")
    with pytest.raises(drel.FailedError) as caught:
        drel.Capture()
    assert str(caught.value) == ("AudioHardwareCreateProcessTap failed (OSStatus=1885405190): "
                                 "Connection refused (code -4)")
