"""The real binary against private sound servers and the project's tone player.

Every case runs on PulseAudio (a null sink that does not rewind, and its default one, which renders up to 2 s
ahead as users' sinks do) and on PipeWire with its pulse server: one class per server over the shared cases,
each class its own ctest entry (labels pulseaudio, pipewire).

A case that judges recorded audio holds the file against a witness (witness.py): a plain recorder of the
sink's monitor, started before the tool and stopped after it, so that whatever the machine or the server did
to the audio (a stall, an underflow, a skipped cycle) is in both, and only what the tool did is a fault. The
players add noise to their tone, each channel its own, so that the two recordings can be aligned.

Wall-clock bounds allow the stalls this kind of machine shows (a real-time thread wakes 15-100 ms late about
every two seconds) and PipeWire's pace there (0.98 of wall time).
"""

import json
import math
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from pipewire_server import PipeWireServer
from sound_server import PulseAudioRewindingServer, PulseAudioServer, TonePlayer, tone_player_path, wait_until

try:
    import numpy
    from witness import RATE, SILENT_DBFS, Witness, decoded, each_stream_as_in, judge, with_the_sinks_pauses
except ImportError as error:  # NumPy
    Witness = None
    WITNESS_MISSING = "the judge cannot run: %s (tools/install-deps.sh installs python3-numpy)" % error

BINARY = os.environ.get("SORVANEL_BINARY", "")
METRICS = os.environ.get("SORVANEL_METRICS", "")
NO_SOURCE = b'{"error":"Ableton Live must be open on an active display."}\n'
# The players' noise floor under their tone, each channel its own: what aligns a recording with its witness.
NOISE = ("--noise", "0.1")
# AAC spreads an abrupt end of sound over its transform window (2048 frames).
CUT_SPREAD_SECONDS = 2048 / 48000
# The fragment the capture's monitors ask for (CaptureTiming::fragmentFrames at 48 kHz).
FRAGMENT_FRAMES = 2048


def why_not_runnable(server_class):
    if not os.path.exists(BINARY):
        return "SORVANEL_BINARY is not built"
    if not os.path.exists(METRICS):
        return "SORVANEL_METRICS is not built"
    if not os.path.exists(tone_player_path()):
        return "the tone player is not built"
    if Witness is None:
        return WITNESS_MISSING
    return server_class.unavailable()


def signal_in(pid, field, number):
    """Whether signal `number` is in the mask `field` ("SigCgt": caught, "ShdPnd": pending) that
    /proc/<pid>/status shows for process `pid`; None when that process is gone."""
    try:
        with open("/proc/%d/status" % pid, encoding="ascii") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return bool(int(line.split()[1], 16) >> (number - 1) & 1)
    except OSError:
        pass
    return None


class Run:
    """One finished invocation: its stdout lines, status and stderr."""

    def __init__(self, completed):
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.status = completed.returncode
        self.lines = [json.loads(line) for line in completed.stdout.decode().splitlines()]


class RecordingCases:
    """The cases; a subclass names the server class in `server_class`, and `pace`: how much a silence
    that the tool places by the server's statement may differ from the witness's, as a share of it."""

    server_class = None
    pace = 0.0
    slack_ms = 2.0
    unplayed_frames = 0
    onset_frames = 0

    def setUp(self):
        self.server = self.server_class()
        self.server.__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.folder = tempfile.mkdtemp(prefix="sorvanel-e2e-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.output = os.path.join(self.folder, "take.m4a")

    def player(self, **options):
        """A player that has played a while by the time this returns, as far as the sink is concerned."""
        player = TonePlayer(self.server, **options)
        player.__enter__()
        self.addCleanup(player.__exit__, None, None, None)
        self.server.settle()
        return player

    def witness(self, sink=None, player=None, **options):
        """A witness that records from now on: of `player`'s stream where one plays throughout, else of
        `sink` (the server's null sink unless told)."""
        witness = Witness(self.server, sink, None if player is None else player.input_index, **options)
        witness.__enter__()
        self.addCleanup(witness.close)
        return witness

    def assert_faithful(self, path, witness, **bounds):
        """The file holds what the witness holds, and nothing else (see witness.judge for `bounds`)."""
        verdict = judge(path, witness.samples(), pace=self.pace, slack_ms=self.slack_ms,
                        unplayed_frames=self.unplayed_frames, **bounds)
        print("judged %s: %s" % (os.path.basename(path), verdict), flush=True)
        self.assertTrue(verdict.faithful, "%s against its witness: %s" % (os.path.basename(path), verdict))

    def assert_faithful_to_the_end_of_its_stream(self, path, witness):
        """As assert_faithful, for an application that stops for good mid-take: up to where the file's
        sound ends, less the codec's spread of that cut, and then the witness's sound may go on no
        further than the last fragment that the server keeps from the capture. PipeWire keeps the
        fragment a stream's monitor had begun when the stream ends, and drops it with the monitor
        (SERVERS.md); PulseAudio delivers every render."""
        samples = decoded(path)
        theirs = witness.samples()
        sounding = numpy.flatnonzero(numpy.abs(samples).max(axis=1) > 10 ** (SILENT_DBFS / 20))
        self.assertTrue(len(sounding), "the file holds no sound")
        ends = (sounding[-1] + 1) / RATE
        verdict = judge(samples, theirs, until=ends - CUT_SPREAD_SECONDS, pace=self.pace,
                        slack_ms=self.slack_ms)
        print("judged %s up to %.3f s: %s" % (os.path.basename(path), ends, verdict), flush=True)
        self.assertTrue(verdict.faithful, "%s against its witness: %s" % (os.path.basename(path), verdict))
        file_at, witness_at = verdict.offsets[-1]
        heard = numpy.flatnonzero(numpy.abs(theirs).max(axis=1) > 10 ** (SILENT_DBFS / 20))
        lost = (heard[-1] + 1) / RATE - (ends + witness_at - file_at)
        allowed = (FRAGMENT_FRAMES if self.server_class is PipeWireServer else 0) / RATE
        self.assertLessEqual(lost, allowed + CUT_SPREAD_SECONDS,
                             "the witness holds %.1f ms more of the stream's end" % (lost * 1000))

    def start(self, *args):
        self.started_at = time.monotonic()
        return subprocess.Popen([BINARY, *args], env=self.server.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)

    def record(self, seconds="2", output=None):
        return self.finished(self.start(output or self.output, seconds), b"")

    def finished(self, process, ready, limit=60):
        """Waits for a running invocation, after what was read of it already, and takes the rest."""
        try:
            rest, stderr = process.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            self.fail("the tool did not end within %d s" % limit)
        run = Run(subprocess.CompletedProcess(process.args, process.returncode, ready + rest, stderr))
        self.assertEqual(run.stderr, b"", "nothing may reach standard error")
        return run

    def read_ready(self, process, limit=10):
        """The first line of a running invocation, which must be the ready line; notes when it came."""
        if not select.select([process.stdout], [], [], limit)[0]:
            process.kill()
            process.communicate()
            self.fail("no line within %d s of the start" % limit)
        line = process.stdout.readline()
        self.ready_at = time.monotonic()
        self.assertEqual(json.loads(line)["type"], "ready", line)
        return line

    def assert_complete(self, run, seconds):
        self.assertEqual(run.status, 0, run.stdout)
        self.assertEqual(len(run.lines), 2, run.stdout)
        complete = run.lines[1]
        self.assertEqual(sorted(complete), ["metrics", "type"])
        self.assertEqual(complete["type"], "complete")
        metrics = complete["metrics"]
        self.assertEqual(sorted(metrics), ["channels", "duration_seconds", "has_signal", "peak_dbfs",
                                           "rms_dbfs", "sample_rate", "waveform"])
        self.assertEqual(metrics["sample_rate"], 48000)
        self.assertEqual(metrics["channels"], 2)
        self.assertAlmostEqual(metrics["duration_seconds"], seconds, delta=0.15)
        frames = round(metrics["duration_seconds"] * 48000)
        self.assertEqual(len(metrics["waveform"]), math.ceil(frames / 4096))
        return metrics

    def test_check_line_with_a_reachable_server(self):
        completed = subprocess.run([BINARY, "--check"], env=self.server.env, capture_output=True, timeout=30)
        self.assertEqual(completed.stdout,
                         b'{"authorized":true,"capture_source":"Ableton Live application audio"}\n')
        self.assertEqual(completed.stderr, b"")

    def test_one_application_is_recorded_as_the_server_delivered_it(self):
        player = self.player(app_id="com.ableton.live", frequency=1000, amplitude=0.5, extra=NOISE)
        witness = self.witness(player=player)
        run = self.record("3")
        self.assertEqual(run.stdout.split(b"\n")[0],
                         b'{"applications":["com.ableton.live"],"source":"Ableton Live","type":"ready"}')
        metrics = self.assert_complete(run, 3)
        self.assertTrue(metrics["has_signal"])
        self.assert_faithful(self.output, witness)
        # The complete line measures the file it wrote.
        samples = decoded(self.output)
        self.assertAlmostEqual(metrics["rms_dbfs"], 10 * math.log10((samples * samples).mean()), delta=0.05)

    def test_two_matching_applications_are_mixed(self):
        # PipeWire's sink, under load, moves one stream against the other by cycles now and then, which
        # neither stream's own monitor does (SERVERS.md): there each stream is witnessed by its own, and
        # its player buffers 200 ms, which the machine's stalls never run dry (two monitors of a stream
        # that runs dry may disagree for a cycle) and beside which pipewire-pulse 0.3.65 starved the
        # second of two monitors on one connection.
        own = self.server_class is PipeWireServer
        buffered = ("--latency-ms", "200") if own else ()
        players = [self.player(app_id="com.ableton.live", frequency=440, amplitude=0.2, extra=NOISE + buffered),
                   self.player(app_id="COM.Ableton.Live.Beta", frequency=1000, amplitude=0.2,
                               extra=NOISE + buffered)]
        # Louder, and on a sink of its own, so that the witness holds the two matching ones alone: the
        # third application's audio in the file would be sound the witness lacks.
        self.server.pactl("load-module", "module-null-sink", "sink_name=other", "rate=48000", "norewinds=1")
        self.player(app_id="org.example.other", frequency=300, amplitude=0.5, extra=("--noise", "0.3", "--sink", "other"))
        witnesses = [self.witness(player=player) for player in players] if own else [self.witness()]
        run = self.record("2")
        self.assertEqual(run.lines[0]["applications"], ["com.ableton.live", "COM.Ableton.Live.Beta"])
        self.assert_complete(run, 2)
        if not own:
            return self.assert_faithful(self.output, witnesses[0])
        samples, theirs = each_stream_as_in(self.output, witnesses)
        verdict = judge(samples, theirs, pace=self.pace, slack_ms=self.slack_ms)
        print("judged %s against its streams' own: %s" % (os.path.basename(self.output), verdict), flush=True)
        self.assertTrue(verdict.faithful, "%s against its streams' witnesses: %s" % (os.path.basename(self.output), verdict))

    def test_only_a_non_matching_application(self):
        self.player(app_id="org.example.other")
        run = self.record("1")
        self.assertEqual((run.stdout, run.status), (NO_SOURCE, 4))
        self.assertFalse(os.path.exists(self.output))

    def test_matching_client_without_playback_stream(self):
        self.player(app_id="com.ableton.live", extra=("--no-stream",), wait_for="connected")
        run = self.record("1")
        self.assertEqual(run.status, 1)
        self.assertEqual(len(run.lines), 2)
        self.assertEqual(run.lines[0]["type"], "ready")
        self.assertEqual(run.lines[1], {"error": "Ableton supplied no audio buffers."})

    def test_application_quitting_mid_recording_keeps_the_full_duration(self):
        player = self.player(app_id="com.ableton.live", extra=NOISE)
        # PipeWire's sink misses a cycle of a stream now and then: there the stream's own monitor
        # witnesses it, with fragments short enough to keep more of its end than the tool's.
        witness = (self.witness(player=player, latency_ms=20) if self.server_class is PipeWireServer
                   else self.witness())
        process = self.start(self.output, "3")
        ready = self.read_ready(process)
        time.sleep(1)
        player.quit()
        run = self.finished(process, ready)
        self.assert_complete(run, 3)
        self.assert_faithful_to_the_end_of_its_stream(self.output, witness)

    def assert_playable(self, path, seconds, delta=0.2):
        """The file decodes without an error and lasts `seconds` (a wall-clock figure: the time to a signal
        or a kill, give or take the stalls and the ready line's latency)."""
        decoding = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"],
                                  capture_output=True, timeout=60)
        self.assertEqual((decoding.returncode, decoding.stderr), (0, b""))
        measured = subprocess.run([METRICS, path], capture_output=True, timeout=60)
        metrics = json.loads(measured.stdout)
        self.assertAlmostEqual(metrics["duration_seconds"], seconds, delta=delta)

    # -- interruptions and failures keep what was recorded -------------------------------------------------

    def test_a_signal_mid_recording_ends_it_and_keeps_what_was_recorded(self):
        player = self.player(app_id="com.ableton.live", amplitude=0.5, extra=NOISE)
        # One event may signal twice (a supervisor signals the child and then its group; a closed terminal
        # hangs up through the kernel and the shell): the repeat must not cost the file.
        for number, repeat_after in ((signal.SIGINT, None), (signal.SIGTERM, 0.0), (signal.SIGHUP, 0.005)):
            with self.subTest(signal=number.name):
                output = os.path.join(self.folder, number.name + ".m4a")
                witness = self.witness(player=player)
                process = self.start(output, "5")
                ready = self.read_ready(process)
                time.sleep(1)
                process.send_signal(number)
                if repeat_after is not None:
                    time.sleep(repeat_after)
                    process.send_signal(number)
                run = self.finished(process, ready, limit=10)
                self.assertEqual(run.status, 1)
                self.assertEqual(run.lines[1:], [{"error": "The recording was interrupted by %s." % number.name}])
                self.assert_playable(output, 1.0)
                self.assert_faithful(output, witness)

    def test_a_frozen_server_is_never_an_answer_and_a_signal_still_ends_the_wait(self):
        if self.server_class is PulseAudioRewindingServer:
            self.skipTest("permanent: the same server program as PulseAudioRecordingTest's, whose case this is")
        self.player(app_id="com.ableton.live")
        # A stopped server accepts connections and never answers: only libpulse's own limit (30 s) ends
        # the wait, and it must end in an error, never in access.
        os.kill(self.server.pulse_pid, signal.SIGSTOP)
        self.addCleanup(os.kill, self.server.pulse_pid, signal.SIGCONT)
        began = time.monotonic()
        waiting = [self.start(*arguments) for arguments in (["--check"], ["--request-permission"], [self.output, "2"])]
        interrupted_output = os.path.join(self.folder, "interrupted.m4a")
        interrupted = self.start(interrupted_output, "5")
        # Once its arguments are found valid, the tool catches the signal; it is then held.
        wait_until(lambda: signal_in(interrupted.pid, "SigCgt", signal.SIGINT), 10, "the tool's signal watch")
        sent = time.monotonic()
        interrupted.send_signal(signal.SIGINT)
        run = self.finished(interrupted, b"", limit=10)
        self.assertLess(time.monotonic() - sent, 1.0)
        self.assertEqual((run.stdout, run.status), (b'{"error":"The recording was interrupted by SIGINT."}\n', 1))
        for process in waiting:
            run = self.finished(process, b"", limit=60)
            self.assertEqual((run.status, [list(line) for line in run.lines]), (1, [["error"]]), run.stdout)
        self.assertLess(time.monotonic() - began, 35)
        self.assertFalse(os.path.exists(self.output))
        self.assertFalse(os.path.exists(interrupted_output))

    def test_server_killed_mid_recording_ends_it_at_once_and_keeps_what_was_recorded(self):
        player = self.player(app_id="com.ableton.live", amplitude=0.5, extra=NOISE)
        witness = self.witness(player=player)
        process = self.start(self.output, "5")
        ready = self.read_ready(process)
        time.sleep(1)
        self.server.kill()
        killed = time.monotonic()
        if not select.select([process.stdout], [], [], 5)[0]:
            process.kill()
            self.fail("no error line within 5 s of the server's death")
        line = process.stdout.readline()
        # Several of the machine's stalls (up to 100 ms each) fit in this.
        self.assertLess(time.monotonic() - killed, 0.5)
        run = self.finished(process, ready + line, limit=30)
        self.assertEqual(run.status, 1)
        self.assertEqual(len(run.lines), 2)
        self.assertEqual(list(run.lines[1]), ["error"])
        self.assert_playable(self.output, 1.0, delta=0.25)
        # The witness died with the server too, and what reached the tool in its last 200 ms (one of the
        # witness's buffers) never reached the witness.
        self.assert_faithful(self.output, witness, until=decoded(self.output).shape[0] / 48000 - 0.3)

    def test_an_unread_standard_output_does_not_lengthen_the_recording(self):
        self.player(app_id="com.ableton.live", amplitude=0.5)
        # The pipe is full before the tool writes its ready line, and nobody reads it for 3 s.
        script = '{ head -c 65536 /dev/zero; "$0" "$1" 2; } | (sleep 3; tail -c +65537)'
        completed = subprocess.run(["bash", "-c", script, BINARY, self.output], env=self.server.env,
                                   capture_output=True, timeout=60)
        lines = [json.loads(line) for line in completed.stdout.decode().splitlines()]
        self.assertEqual([line["type"] for line in lines], ["ready", "complete"], completed.stdout)
        self.assertAlmostEqual(lines[1]["metrics"]["duration_seconds"], 2, delta=0.15)

    def test_existing_output_file_is_left_byte_identical(self):
        self.player(app_id="com.ableton.live")
        content = b"not yours to overwrite\n"
        with open(self.output, "wb") as file:
            file.write(content)
        run = self.record("1")
        self.assertEqual(run.status, 1)
        self.assertEqual(list(run.lines[-1]), ["error"])
        with open(self.output, "rb") as file:
            self.assertEqual(file.read(), content)

    def test_missing_folder_gives_an_error_line_with_escaped_solidus(self):
        self.player(app_id="com.ableton.live")
        run = self.record("1", output=os.path.join(self.folder, "missing", "take.m4a"))
        self.assertEqual(run.status, 1)
        self.assertEqual(list(run.lines[-1]), ["error"])
        self.assertIn(b"\\/missing\\/take.m4a", run.stdout)
        self.assertNotIn(b"/missing/", run.stdout)

    # -- an application that pauses, moves or starts paused -----------------------------------------------
    # PulseAudio's monitor of a paused stream delivers the sink's silence; PipeWire's delivers nothing, and a
    # monitor opened while the stream is paused waits until it plays. PulseAudio ends the monitor of a moved
    # stream; PipeWire's follows the stream. The recording is the same on both.

    # The file begins when capture started: after the process started, before its ready line was read.
    # So something that happened at a moment lies in the file at least this far in (less the server's
    # pace: PipeWire's 0.98 of wall time puts it up to 2 % earlier) ...
    def earliest(self, moment):
        return (moment - self.ready_at) * 0.98

    # ... and at most this far.
    def latest(self, moment):
        return moment - self.started_at

    def test_application_pausing_for_a_second_leaves_silence_and_the_full_duration(self):
        player = self.player(app_id="com.ableton.live", amplitude=0.5, extra=NOISE)
        witness = self.witness()
        # On PipeWire the sink's witness says how long the pause was, the stream's own what it played.
        own = self.witness(player=player) if self.server_class is PipeWireServer else None
        process = self.start(self.output, "3")
        ready = self.read_ready(process)
        time.sleep(1)
        player.pause()
        time.sleep(1)
        player.resume()
        self.assert_complete(self.finished(process, ready), 3)
        if own is None:
            return self.assert_faithful(self.output, witness)
        verdict = judge(self.output, with_the_sinks_pauses(own.samples(), witness.samples()), pace=self.pace,
                        slack_ms=self.slack_ms)
        print("judged %s against its stream's own, paused as the sink: %s" % (os.path.basename(self.output), verdict),
              flush=True)
        self.assertTrue(verdict.faithful, "%s: %s" % (os.path.basename(self.output), verdict))

    def test_stream_moved_to_another_sink_keeps_being_recorded(self):
        # A second sink that does not rewind: on an idle one that does, the moved stream would be held back
        # like a young one (test_recording_started_while_the_application_is_paused).
        self.server.pactl("load-module", "module-null-sink", "sink_name=second", "rate=48000", "norewinds=1")
        player = self.player(app_id="com.ableton.live", amplitude=0.5, extra=NOISE)
        # PipeWire's monitor of the stream follows it, as the tool's does, and holds the cycles that the
        # sinks may miss (SERVERS.md): it witnesses the whole take there.
        following = self.server_class is PipeWireServer
        before, after = (self.witness(player=player), None) if following else (self.witness(), self.witness("second"))
        process = self.start(self.output, "3")
        ready = self.read_ready(process)
        time.sleep(1)
        moving = time.monotonic()  # the move happens while pactl runs, slowly on a loaded machine
        self.server.pactl("move-sink-input", str(player.input_index), "second")
        moved = time.monotonic()
        self.assert_complete(self.finished(process, ready), 3)
        if following:
            return self.assert_faithful(self.output, before)
        # Each sink's witness holds the stream while it played there. PulseAudio's new sink runs the moved
        # stream dry once, and the move's own moment is in neither witness: 0.2 s after it are not judged.
        self.assert_faithful(self.output, before, until=self.earliest(moving) - 0.1)
        self.assert_faithful(self.output, after, since=self.latest(moved) + 0.2)

    def test_recording_started_while_the_application_is_paused(self):
        player = self.player(app_id="com.ableton.live", amplitude=0.5, extra=NOISE + ("--paused",))
        witness = self.witness()
        process = self.start(self.output, "5")
        ready = self.read_ready(process)
        # Far above the start's usual tens of milliseconds: a few stalls fit in it, a wait for the
        # application to play does not.
        self.assertLess(self.ready_at - self.started_at, 1.0, "the ready line waited for the paused application")
        time.sleep(1)
        player.resume()
        self.assert_complete(self.finished(process, ready), 5)
        self.assert_faithful(self.output, witness, onset_frames=self.onset_frames)

    def test_a_thirty_second_take_holds_what_the_server_delivered(self):
        if self.server_class is PulseAudioRewindingServer:
            self.skipTest("permanent: the same server program as PulseAudioRecordingTest's, whose case this is")
        # A player that buffers 200 ms, as applications commonly do, which the machine's stalls never run
        # dry: around a stream that runs dry two monitors of it (the tool's, the witness's) may disagree
        # for a cycle on PipeWire (SERVERS.md), and 3000 blocks meet that. The short cases keep 20 ms.
        player = self.player(app_id="com.ableton.live", amplitude=0.5, extra=NOISE + ("--latency-ms", "200"))
        witness = self.witness(player=player)
        run = self.record("30")
        self.assert_complete(run, 30)
        self.assert_faithful(self.output, witness)


@unittest.skipIf(why_not_runnable(PulseAudioServer), why_not_runnable(PulseAudioServer))
class PulseAudioRecordingTest(RecordingCases, unittest.TestCase):
    server_class = PulseAudioServer


@unittest.skipIf(why_not_runnable(PulseAudioRewindingServer), why_not_runnable(PulseAudioRewindingServer))
class PulseAudioRewindingRecordingTest(RecordingCases, unittest.TestCase):
    server_class = PulseAudioRewindingServer


@unittest.skipIf(why_not_runnable(PipeWireServer), why_not_runnable(PipeWireServer))
class PipeWireRecordingTest(RecordingCases, unittest.TestCase):
    server_class = PipeWireServer
    # PipeWire sends nothing for a paused stream: the tool places that silence by the server's statements
    # (paused, after which frame, resumed), which may differ from the sink's own silence by the server's
    # pace (0.98 of wall time measured on a stalled machine; twice that, and more: 5 %), and by how long
    # the sink took to play the stream again after the resume: its cycles and the player's refill, 0.6 to
    # 31 ms measured for pauses of 30 ms to 1 s. Up to one fragment (43 ms) besides the 2 ms.
    pace = 0.05
    slack_ms = 2.0 + 2048 / 48
    # Its sink now and then misses a cycle of a stream (256 frames measured), which a witness of the sink
    # then lacks: up to two of them.
    unplayed_frames = 1024
    # A monitor made while its stream is paused now and then gets nothing of the stream's first cycle
    # once it plays (256 frames, 3 of 12 plain parec monitors): up to two of them.
    onset_frames = 512


if __name__ == "__main__":
    unittest.main()
