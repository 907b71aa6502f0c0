"""`make run`'s launcher, scripts/run-app, with a fake application in its place.

The fake application reports what it found on the local Manor's address while it ran,
then ends with the exit status it is given. Each case runs the launcher in a throwaway
HOME, so the state directories it makes are the test's own.

Usage: python3 run_app_test.py PATH/TO/run-app. Every case uses 127.0.0.1:7433; when
something outside the test already listens there, the whole test is skipped (exit 77).
"""

from __future__ import annotations

import http.client
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from typing import Any, Optional

RUN_APP = ""
HOST, PORT = "127.0.0.1", 7433
SKIPPED = 77
# Bounds on waiting for the launcher and its children, so a hang fails instead of
# blocking the run; none of them is an assertion about speed.
RUN_BOUND_SECONDS = 60.0
POLL_SECONDS = 0.02

FAKE_APP = r"""#!/usr/bin/python3
import http.client, json, os, sys, time

def get(path):
    connection = http.client.HTTPConnection("127.0.0.1", 7433, timeout=10)
    try:
        connection.request("GET", path)
        reply = connection.getresponse()
        return reply.status, reply.read()
    finally:
        connection.close()

report = {"args": sys.argv[1:]}
try:
    status, body = get("/__control/manor")
    report["manor"] = json.loads(body) if status == 200 else None
    report["hello_status"], _ = get("/desktop/v1/hello?challenge=" + "0" * 48)
except OSError as error:
    report["error"] = str(error)
path = os.environ["FAKE_APP_REPORT"]
with open(path + ".tmp", "w") as out:
    json.dump(report, out)
os.rename(path + ".tmp", path)
release = os.environ.get("FAKE_APP_RELEASE")
if release:
    deadline = time.monotonic() + 60
    while not os.path.exists(release) and time.monotonic() < deadline:
        time.sleep(0.02)
sys.exit(int(os.environ.get("FAKE_APP_EXIT", "0")))
"""


def listening() -> bool:
    try:
        socket.create_connection((HOST, PORT), timeout=5).close()
        return True
    except OSError:
        return False


def processes_naming(text: str) -> list[int]:
    """The processes whose command line contains `text` (a path unique to one case)."""
    found = []
    needle = text.encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                if needle in cmdline.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


def wait_for_file(path: str, process: subprocess.Popen) -> None:
    deadline = time.monotonic() + RUN_BOUND_SECONDS
    while not os.path.exists(path):
        if process.poll() is not None:
            raise AssertionError(f"the launcher ended ({process.returncode}) before the application reported")
        if time.monotonic() > deadline:
            raise AssertionError("the application did not report")
        time.sleep(POLL_SECONDS)


class World:
    """A throwaway HOME with a fake application, and the launcher's environment."""

    def __init__(self, root: str):
        self.root = root
        self.home = os.path.join(root, "home")
        os.mkdir(self.home, 0o700)
        self.app = os.path.join(root, "fake-app")
        with open(self.app, "w") as out:
            out.write(FAKE_APP)
        os.chmod(self.app, 0o755)
        self.report_path = os.path.join(root, "report.json")
        self.release_path = os.path.join(root, "release")
        self.out_path = os.path.join(root, "launcher.out")
        self.err_path = os.path.join(root, "launcher.err")
        self.env = {
            name: value
            for name, value in os.environ.items()
            if name not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "HOME")
        }
        self.env.update(
            HOME=self.home,
            DISPLAY=":selka-run-app-test",  # never opened: the fake application draws nothing
            SELKA_APP_BINARY=self.app,
            FAKE_APP_REPORT=self.report_path,
        )

    def default_state_dir(self) -> str:
        return os.path.join(self.home, ".local/share/ormin-selka/standin-manor")

    def start(self, *args: str) -> subprocess.Popen:
        # Its output goes to files, not pipes: the stand-in inherits them, and the test
        # must see the moment the launcher itself ends, not when the last holder of a
        # pipe does. A session of its own, as a terminal's foreground job is a group.
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            return subprocess.Popen(
                [RUN_APP, *args], env=self.env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                start_new_session=True,
            )

    def finish(self, process: subprocess.Popen) -> tuple[int, str, str]:
        """Waits for the launcher to end; returns its status, stdout and stderr."""
        try:
            process.wait(timeout=RUN_BOUND_SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            raise AssertionError("the launcher did not end")
        with open(self.out_path) as out, open(self.err_path) as err:
            return process.returncode, out.read(), err.read()

    def run(self, *args: str) -> tuple[int, str, str]:
        return self.finish(self.start(*args))

    def report(self) -> Optional[dict[str, Any]]:
        if not os.path.exists(self.report_path):
            return None
        with open(self.report_path) as report:
            return json.load(report)


class RunAppTest(unittest.TestCase):
    def setUp(self) -> None:
        self.assertFalse(listening(), "a case left something listening on 127.0.0.1:7433")
        self.world = World(self.enterContext(tempfile.TemporaryDirectory(prefix="selka-run-app-")))

    def assert_nothing_left(self, state_dir: str) -> None:
        # Checked the moment the launcher has ended: it must not end before the
        # stand-in it started has.
        self.assertEqual(processes_naming(state_dir), [], "a stand-in Manor process outlived the launcher")
        self.assertFalse(listening(), "the stand-in Manor still listens after the launcher ended")

    def test_starts_the_stand_in_manor_for_the_application_and_stops_it_afterwards(self) -> None:
        cases = [
            # (XDG_DATA_HOME, where the state goes relative to the world, app's exit status)
            ("absolute", lambda w: os.path.join(w.root, "data/ormin-selka/standin-manor"), 7),
            ("relative", lambda w: w.default_state_dir(), 0),
            ("unset", lambda w: w.default_state_dir(), 101),
        ]
        for xdg, state_of, exit_status in cases:
            with self.subTest(XDG_DATA_HOME=xdg):
                world = World(self.enterContext(tempfile.TemporaryDirectory(prefix="selka-run-app-")))
                if xdg == "absolute":
                    world.env["XDG_DATA_HOME"] = os.path.join(world.root, "data")
                elif xdg == "relative":
                    world.env["XDG_DATA_HOME"] = "data"
                world.env["FAKE_APP_EXIT"] = str(exit_status)
                state_dir = state_of(world)

                status, out, err = world.run("--an-argument")

                self.assertEqual(status, exit_status, err)
                self.assertEqual(out, "")
                report = world.report()
                self.assertIsNotNone(report, err)
                self.assertNotIn("error", report)
                self.assertEqual(report["args"], ["--an-argument"])
                self.assertEqual(report["hello_status"], 200)
                self.assertEqual(report["manor"]["state_dir"], state_dir)
                # Pairings wait for the owner; nothing approves them by itself.
                self.assertIsNone(report["manor"]["auto_approve_delay"])
                mode = os.lstat(state_dir).st_mode
                self.assertTrue(stat.S_ISDIR(mode))
                self.assertEqual(stat.S_IMODE(mode), 0o700)
                self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(state_dir)).st_mode), 0o700)
                self.assert_nothing_left(state_dir)

    def test_the_stand_in_keeps_its_identity_across_runs(self) -> None:
        manor_ids = []
        for _ in range(2):
            status, _, err = self.world.run()
            self.assertEqual(status, 0, err)
            manor_ids.append(self.world.report()["manor"]["manor_id"])
            os.remove(self.world.report_path)
        self.assertEqual(manor_ids[0], manor_ids[1])
        self.assert_nothing_left(self.world.default_state_dir())

    def test_an_interrupted_launcher_stops_the_stand_in(self) -> None:
        # Ctrl-C reaches the whole foreground group; a plain kill reaches the launcher
        # alone, which stops the stand-in once the application has ended.
        cases = [("Ctrl-C", signal.SIGINT, True), ("kill", signal.SIGTERM, False)]
        for name, signum, whole_group in cases:
            with self.subTest(name):
                world = World(self.enterContext(tempfile.TemporaryDirectory(prefix="selka-run-app-")))
                world.env["FAKE_APP_RELEASE"] = world.release_path
                process = world.start()
                wait_for_file(world.report_path, process)
                self.assertEqual(world.report()["hello_status"], 200)
                if whole_group:
                    os.killpg(process.pid, signum)
                else:
                    process.send_signal(signum)
                    with open(world.release_path, "w"):
                        pass

                status, _, err = world.finish(process)

                self.assertEqual(status, 128 + signum, err)
                self.assert_nothing_left(world.default_state_dir())

    def test_without_a_display_it_says_so_in_one_line_and_starts_nothing(self) -> None:
        del self.world.env["DISPLAY"]

        status, out, err = self.world.run()

        self.assertNotEqual(status, 0)
        self.assertEqual(out, "")
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertIn("no display", lines[0])
        self.assertIn("xvfb-run -a make run", lines[0])
        self.assertIsNone(self.world.report(), "the application was started")
        self.assertFalse(os.path.exists(os.path.join(self.world.home, ".local")), "a state directory was made")
        self.assertFalse(listening())

    def test_a_manor_already_listening_is_used_and_left_alone(self) -> None:
        standins = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "standins")
        own_state = os.path.join(self.world.root, "own-manor")
        env = dict(os.environ, PYTHONPATH=standins, PYTHONDONTWRITEBYTECODE="1")
        manor = subprocess.Popen(
            ["/usr/bin/python3", "-m", "standins.manor", "--port", str(PORT), "--state", own_state,
             "--exit-on-stdin-eof"],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        )
        try:
            self.assertEqual(manor.stdout.readline().strip(), f"PORT {PORT}")

            status, _, err = self.world.run()

            self.assertEqual(status, 0, err)
            self.assertIn("already listens", err)
            self.assertEqual(self.world.report()["manor"]["state_dir"], own_state)
            self.assertIsNone(manor.poll(), "the launcher stopped a Manor it did not start")
            self.assertTrue(listening())
            self.assertFalse(os.path.exists(self.world.default_state_dir()))
        finally:
            manor.stdin.close()
            try:
                manor.wait(timeout=RUN_BOUND_SECONDS)
            except subprocess.TimeoutExpired:
                manor.kill()
                manor.wait()
            manor.stdout.close()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: run_app_test.py PATH/TO/run-app [unittest arguments]")
    RUN_APP = os.path.abspath(sys.argv.pop(1))
    if listening():
        print(f"skipped: something outside this test already listens on {HOST}:{PORT}")
        sys.exit(SKIPPED)
    unittest.main()
