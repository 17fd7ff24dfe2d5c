"""A private PulseAudio server per test, a player for known signals, and a
stand-in for the library whose deliveries follow a script."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
PRIVATE_PULSE = ROOT / "scripts" / "private-pulse"
SCRIPTED_DREL = ROOT / "tests" / "support" / "scripted_drel.c"
RATE = 48000


class Server:
    def __init__(self, folder: Path, as_other_user: bool = False):
        self.folder = folder
        command = [str(PRIVATE_PULSE), "start", str(folder)]
        env = dict(os.environ, DREL_PULSE_REQUIRE_COOKIE="0")
        if as_other_user:
            # A server of another user, wanting a cookie: PulseAudio trusts
            # clients of its own user whatever else it asks for.
            folder.mkdir(parents=True)
            os.chmod(folder.parent, 0o755)
            shutil.chown(folder, "nobody", "nogroup")
            command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + command
            env["DREL_PULSE_REQUIRE_COOKIE"] = "1"
        out = subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout
        self.env = {}
        for line in out.splitlines():
            if line.startswith("export "):
                for pair in line[len("export "):].split():
                    key, value = pair.split("=", 1)
                    self.env[key] = value

    def stop(self) -> None:
        # Killed: PulseAudio takes over a second to end on SIGTERM, and these
        # tests want nothing of its orderly exit.
        pid_file = self.folder / "pid"
        try:
            pid = int(pid_file.read_text())
            os.kill(pid, signal.SIGKILL)
        except (OSError, ValueError):
            return
        for _ in range(200):  # until gone, or a zombie yet to be reaped
            try:
                stat = Path(f"/proc/{pid}/stat").read_text()
            except OSError:
                break
            if stat.rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                break
            time.sleep(0.01)
        pid_file.unlink(missing_ok=True)

    def restart(self) -> None:
        """Stops the server and starts a new one on the same socket."""
        self.stop()
        subprocess.run([str(PRIVATE_PULSE), "start", str(self.folder)], check=True,
                       capture_output=True, env=dict(os.environ, DREL_PULSE_REQUIRE_COOKIE="0"))

    def clients(self) -> list[str]:
        out = subprocess.run(["pactl", "list", "short", "clients"], capture_output=True,
                             text=True, check=True).stdout
        return [line for line in out.splitlines() if line.strip()]

    def play(self, mono: np.ndarray) -> subprocess.Popen:
        """Plays a mono float32 signal as identical stereo channels, in the background."""
        stereo = np.repeat(mono.astype("<f4"), 2)
        player = subprocess.Popen(
            ["pacat", "--playback", "--raw", "--format=float32le", f"--rate={RATE}",
             "--channels=2", "--latency-msec=250"], stdin=subprocess.PIPE)
        # Fed from a thread: pacat takes the data at the pace it plays it.
        # A quarter second kept ahead: a player that keeps less is starved on
        # a loaded machine, and the server plays silence into the signal.
        def feed():
            player.stdin.write(stereo.tobytes())
            player.stdin.close()

        threading.Thread(target=feed, daemon=True).start()
        return player


def _start(monkeypatch, as_other_user: bool = False):
    folder = Path(tempfile.mkdtemp(prefix="drel-py-"))
    server = Server(folder / "server", as_other_user)
    for key, value in server.env.items():
        monkeypatch.setenv(key, value)
    return server, folder


@pytest.fixture
def server(monkeypatch):
    s, folder = _start(monkeypatch)
    yield s
    s.stop()
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def refusing_server(monkeypatch):
    """A server that refuses this client: another user's, wanting a cookie
    the client does not have. Needs root, to start it as that user."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("starting a server as another user needs root and setpriv")
    s, folder = _start(monkeypatch, as_other_user=True)
    monkeypatch.setenv("PULSE_COOKIE", str(folder / "no-such-cookie"))
    yield s
    s.stop()
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="session")
def scripted_library(tmp_path_factory) -> Path:
    """tests/support/scripted_drel.c, built for this run."""
    out = tmp_path_factory.mktemp("scripted") / "libscripted_drel.so"
    subprocess.run([os.environ.get("CC", "cc"), "-std=c99", "-shared", "-fPIC",
                    "-I", str(ROOT / "include"), str(SCRIPTED_DREL), "-o", str(out)], check=True)
    return out


@pytest.fixture
def scripted(scripted_library, monkeypatch, tmp_path):
    """Makes the test's captures use the stand-in library, delivering
    `events`: (ms after the start, samples) pairs. Sample k of its stream has
    the value k + 1; `error` is the handle's drel_last_error text. Returns
    the file where the stand-in logs its reads, a line "first count" each."""
    import drel._capture
    from drel._library import open_library

    def use(events, error: str = "") -> Path:
        log = tmp_path / "reads.log"
        monkeypatch.setenv("DREL_SCRIPT", " ".join(f"{t:g}:{n}" for t, n in events))
        monkeypatch.setenv("DREL_SCRIPT_ERROR", error)
        monkeypatch.setenv("DREL_SCRIPT_LOG", str(log))
        monkeypatch.setattr(drel._capture, "lib", open_library(str(scripted_library)))
        return log

    return use
