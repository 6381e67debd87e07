"""What the world sends the real binary, against private sound servers and the project's tone player: an
application whose samples are not numbers, and a caller that started the tool with SIGHUP ignored.

Each case runs on PulseAudio (a null sink that does not rewind) and on PipeWire with its pulse server: one
class per server, each its own ctest entry. They judge what holds whatever the machine does (statuses, lines,
a file that decodes), never audio against what the player was asked to play.
"""

import json
import math
import os
import select
import shutil
import signal
import subprocess
import tempfile
import unittest

from pipewire_server import PipeWireServer
from sound_server import PulseAudioServer, TonePlayer
from test_recording import BINARY, Run, signal_in, why_not_runnable


def numbers_in(value):
    """Every number of a parsed JSON value; a number that is not finite prints as null, None here."""
    if isinstance(value, dict):
        return [number for item in value.values() for number in numbers_in(item)]
    if isinstance(value, list):
        return [number for item in value for number in numbers_in(item)]
    if value is None or (isinstance(value, (int, float)) and not isinstance(value, bool)):
        return [value]
    return []


class OutcomeCases:
    """The cases; a subclass names the server class in `server_class`."""

    server_class = None

    def setUp(self):
        self.server = self.server_class()
        self.server.__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.folder = tempfile.mkdtemp(prefix="sorvanel-e2e-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.output = os.path.join(self.folder, "take.m4a")

    def player(self, *extra):
        player = TonePlayer(self.server, app_id="com.ableton.live", amplitude=0.5, extra=extra)
        player.__enter__()
        self.addCleanup(player.__exit__, None, None, None)
        self.server.settle()
        return player

    def start(self, seconds, **popen):
        return subprocess.Popen([BINARY, self.output, seconds], env=self.server.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, **popen)

    def finished(self, process, limit=60):
        try:
            stdout, stderr = process.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            self.fail("the tool did not end within %d s" % limit)
        run = Run(subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr))
        self.assertEqual(run.stderr, b"", "nothing may reach standard error")
        return run

    def assert_complete(self, run, seconds):
        self.assertEqual(run.status, 0, run.stdout)
        self.assertEqual([line.get("type") for line in run.lines], ["ready", "complete"], run.stdout)
        metrics = run.lines[1]["metrics"]
        self.assertTrue(all(number is not None and math.isfinite(number) for number in numbers_in(metrics)),
                        run.stdout)
        self.assertAlmostEqual(metrics["duration_seconds"], seconds, delta=0.15)
        return metrics

    def test_samples_that_are_not_numbers_are_silence_and_the_take_is_kept(self):
        # A plug-in that blew up sends NaN and infinities. PipeWire passes them on to the tool; PulseAudio's
        # mixer turns them into full scale first, so there the case shows only that nothing else breaks.
        self.player("--non-finite")
        run = self.finished(self.start("2"))
        metrics = self.assert_complete(run, 2)
        self.assertTrue(metrics["has_signal"])
        decoded = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", self.output, "-f", "null", "-"],
                                 capture_output=True, timeout=60)
        self.assertEqual((decoded.returncode, decoded.stderr), (0, b""))

    def test_sighup_ignored_at_start_stays_ignored(self):
        # As under nohup, or a terminal that closes during the take.
        self.player()
        process = self.start("3", preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        if not select.select([process.stdout], [], [], 10)[0]:
            process.kill()
            process.communicate()
            self.fail("no ready line within 10 s")
        ready = process.stdout.readline()
        # The tool watches the signals it may answer, and never the one it was started with ignored.
        self.assertTrue(signal_in(process.pid, "SigCgt", signal.SIGINT))
        self.assertFalse(signal_in(process.pid, "SigCgt", signal.SIGHUP))
        self.assertTrue(signal_in(process.pid, "SigIgn", signal.SIGHUP))
        process.send_signal(signal.SIGHUP)
        run = self.finished(process)
        run.lines.insert(0, json.loads(ready))
        self.assert_complete(run, 3)


@unittest.skipIf(why_not_runnable(PulseAudioServer), why_not_runnable(PulseAudioServer))
class PulseAudioOutcomesTest(OutcomeCases, unittest.TestCase):
    server_class = PulseAudioServer


@unittest.skipIf(why_not_runnable(PipeWireServer), why_not_runnable(PipeWireServer))
class PipeWireOutcomesTest(OutcomeCases, unittest.TestCase):
    server_class = PipeWireServer


if __name__ == "__main__":
    unittest.main()
