"""The judge against files whose faults are known: FFmpeg's AAC at 192 kbit/s, as the tool writes,
of what a witness holds, faithful or with a fault spliced in. No server needed."""

import os
import shutil
import subprocess
import tempfile
import unittest

try:
    import numpy
except ImportError:
    numpy = None

RATE = 48000
BLOCK = RATE // 100


def server_audio(seconds, pauses=()):
    """What a server delivered: a 1000 Hz sine at 0.5 over noise (each channel its own, as the tone
    player's `--noise 0.1`), silent over `pauses` ((start s, length s) pairs)."""
    frames = int(seconds * RATE)
    noise = numpy.random.default_rng(7).uniform(-0.1, 0.1, (frames, 2))
    sine = 0.5 * numpy.sin(2 * numpy.pi * 1000 * numpy.arange(frames) / RATE)
    audio = noise + sine[:, None]
    for start, length in pauses:
        audio[int(start * RATE):int((start + length) * RATE)] = 0.0
    return audio


def at(seconds):
    return int(seconds * RATE)


@unittest.skipIf(numpy is None, "NumPy is not installed (tools/install-deps.sh installs python3-numpy)")
@unittest.skipIf(shutil.which("ffmpeg") is None, "FFmpeg is not installed")
class JudgeTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="sorvanel-judge-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def encoded(self, audio):
        """`audio` as the tool writes it, AAC in M4A, and its path."""
        raw = os.path.join(self.folder, "take.raw")
        path = os.path.join(self.folder, "take-%d.m4a" % len(os.listdir(self.folder)))
        audio.astype(numpy.float32).tofile(raw)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "f32le", "-ar", str(RATE), "-ac", "2", "-i", raw,
                        "-c:a", "aac", "-b:a", "192k", "-f", "ipod", path], check=True, timeout=60)
        return path

    def test_a_faithful_take_passes_and_each_kind_of_loss_fails_where_it_is(self):
        import witness

        # The witness began 0.4 s before the take and ends 0.3 s after it; the player paused for
        # 0.5 s at 1.5 s into the take.
        heard = server_audio(4.0, pauses=[(1.9, 0.5)])
        take = heard[at(0.4):at(3.7)]
        spliced = take.copy()
        spliced[at(1.0):at(1.02)] = 0.0
        shifted = numpy.concatenate([take[:at(1.0)], numpy.zeros((at(0.02), 2)), take[at(1.0):at(3.28)]])
        dropped = numpy.concatenate([take[:at(1.0)], take[at(1.0) + BLOCK:]])
        repeated = numpy.concatenate([take[:at(1.0) + BLOCK], take[at(1.0):at(3.29)]])
        swapped = take.copy()
        swapped[at(1.0):at(1.0) + BLOCK], swapped[at(1.0) + BLOCK:at(1.0) + 2 * BLOCK] = \
            take[at(1.0) + BLOCK:at(1.0) + 2 * BLOCK], take[at(1.0):at(1.0) + BLOCK]
        invented = take.copy()
        invented[at(1.7):at(1.72)] = take[at(0.5):at(0.52)]  # into the pause
        # The tool places a pause by the server's statement: 3 % longer than the witness's here.
        paced = numpy.concatenate([take[:at(1.6)], numpy.zeros((at(0.015), 2)), take[at(1.6):at(3.285)]])

        def sink_ran_dry(frames):
            """The witness, where PipeWire's sink ran the stream dry for `frames` at 1.4 s: its silence,
            then the stream's audio, later; the stream's own monitor holds no silence there."""
            return numpy.concatenate([heard[:at(1.4)], numpy.zeros((frames, 2)), heard[at(1.4):]])

        cases = [
            ("faithful", take, heard, 0.0, None),
            ("a pause that the server's pace made 3 % longer, where that is allowed", paced, heard, 0.05, None),
            ("the same pause where the server's pace cannot explain it", paced, heard, 0.0, 1.5),
            ("20 ms of silence in place of audio", spliced, heard, 0.0, 1.0),
            ("20 ms of silence inserted", shifted, heard, 0.0, 1.0),
            ("a block dropped", dropped, heard, 0.0, 1.0),
            ("a block repeated", repeated, heard, 0.0, 1.0),
            ("two blocks swapped", swapped, heard, 0.0, 1.0),
            ("audio invented in a pause", invented, heard, 0.0, 1.7),
            ("the sink's own silence of one cycle, which the stream never held", take, sink_ran_dry(512), 0.0, None),
            ("a silence the witness holds that is longer than the sink's own", take, sink_ran_dry(1440), 0.0, 1.0),
        ]
        for name, audio, witnessed, pace, fault_at in cases:
            with self.subTest(name):
                verdict = witness.judge(self.encoded(audio), witnessed, pace=pace)
                if fault_at is None:
                    self.assertTrue(verdict.faithful, verdict)
                    continue
                self.assertFalse(verdict.faithful, verdict)
                # Found where it is (a silence's fault spans that silence), and nowhere else.
                for fault in verdict.faults:
                    self.assertLessEqual(fault.start, fault_at + 0.03, verdict)
                    self.assertGreaterEqual(fault.end, fault_at - 0.01, verdict)

    def test_a_witness_that_did_not_cover_the_take_is_said_so(self):
        import witness

        heard = server_audio(3.0)
        verdict = witness.judge(self.encoded(heard[at(0.5):]), heard[:at(2.0)])
        self.assertFalse(verdict.faithful)
        self.assertIn("the witness does not reach this far", str(verdict))


if __name__ == "__main__":
    unittest.main()
