"""What the world sends the real binary, against private sound servers and the project's tone player: an
application whose samples are not numbers, and a caller that started the tool with SIGHUP ignored.

Each case runs on PulseAudio (a null sink that does not rewind) and on PipeWire with its pulse server: one
class per server, each its own ctest entry. They judge what holds whatever the machine does (statuses, lines,
a file that decodes), never audio against what the player was asked to play.
"""

import math
import signal
import subprocess
import unittest

from pipewire_server import PipeWireServer
from sound_server import PulseAudioServer
from test_recording import BINARY, RecordingCases, signal_in, why_not_runnable


def numbers_in(value):
    """Every number of a parsed JSON value; one that is not finite prints as null, None here."""
    if isinstance(value, dict):
        return [number for item in value.values() for number in numbers_in(item)]
    if isinstance(value, list):
        return [number for item in value for number in numbers_in(item)]
    return [value] if value is None or type(value) in (int, float) else []


class OutcomeCases:
    """The cases; a subclass names the server class in `server_class`. The recording cases' way of
    starting servers, players and the tool, and of reading its lines."""

    server_class = None
    setUp, player, start, record, finished, read_ready = (
        RecordingCases.setUp, RecordingCases.player, RecordingCases.start, RecordingCases.record,
        RecordingCases.finished, RecordingCases.read_ready)

    def assert_complete(self, run, seconds):
        metrics = RecordingCases.assert_complete(self, run, seconds)
        self.assertTrue(all(n is not None and math.isfinite(n) for n in numbers_in(metrics)), run.stdout)
        return metrics

    def test_samples_that_are_not_numbers_are_silence_and_the_take_is_kept(self):
        # A plug-in that blew up sends NaN and infinities. PipeWire passes them on to the tool; PulseAudio's
        # mixer turns them into full scale first, so there the case shows only that nothing else breaks.
        self.player(app_id="com.ableton.live", extra=("--non-finite",))
        self.assertTrue(self.assert_complete(self.record("2"), 2)["has_signal"])
        decoded = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", self.output, "-f", "null", "-"],
                                 capture_output=True, timeout=60)
        self.assertEqual((decoded.returncode, decoded.stderr), (0, b""))

    def test_sighup_ignored_at_start_stays_ignored(self):
        # As under nohup, when the terminal closes during the take.
        self.player(app_id="com.ableton.live")
        process = subprocess.Popen([BINARY, self.output, "3"], env=self.server.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        ready = self.read_ready(process)
        # It watches the signals it answers, and never the one it was started with ignored.
        self.assertEqual([signal_in(process.pid, "SigCgt", signal.SIGINT),
                          signal_in(process.pid, "SigCgt", signal.SIGHUP),
                          signal_in(process.pid, "SigIgn", signal.SIGHUP)], [True, False, True])
        process.send_signal(signal.SIGHUP)
        self.assert_complete(self.finished(process, ready), 3)


@unittest.skipIf(why_not_runnable(PulseAudioServer), why_not_runnable(PulseAudioServer))
class PulseAudioOutcomesTest(OutcomeCases, unittest.TestCase):
    server_class = PulseAudioServer


@unittest.skipIf(why_not_runnable(PipeWireServer), why_not_runnable(PipeWireServer))
class PipeWireOutcomesTest(OutcomeCases, unittest.TestCase):
    server_class = PipeWireServer


if __name__ == "__main__":
    unittest.main()
