"""Whole-tool recording figures against FFmpeg, on a private sound server, in one run.

For each server (a private PulseAudio; with --pipewire also a private PipeWire stack) the
project's tone player plays a 440 Hz sine tagged com.ableton.live with a 20 ms buffer, and then:
  - the tool records D seconds, and FFmpeg records the sink's monitor for D seconds encoding AAC
    at 192 kbit/s, alternately, a few times: CPU seconds per recorded second of each whole
    process (its rusage), the wall time beyond what the server took to deliver D seconds, the
    ready line's latency from process start, and the recorded duration against D; medians. The
    server's pace comes from a plain recorder of the sink's monitor running beside each recording:
    the frames it received per second of wall time (PipeWire on a stalled machine delivers about
    0.98 of wall time, so a take of D seconds of its frames takes D / 0.98 s; the rest is the
    tool's own). FFmpeg runs twice: as asked (`-f pulse -i MONITOR`, its default fragment size)
    and with 10 ms fragments, the latency this tool asks of the server.
    The timed runs are repeated with the sine over a noise floor (-80 dBFS unless told), each
    channel's own, as a real recording's: FFmpeg's pulse input records 16-bit, the tool 32-bit
    float, and FFmpeg's AAC encoder takes about 40 % longer on a noise-free float sine than on the
    same sine in 16 bits, while over any noise floor both cost the same (measured with the encoder
    alone). Channels that are equal, noise and all, leave the encoder's mid/side choice to the
    first frames: its CPU then differs by up to half from one recording of the same signal to the
    next;
  - with the player's noise raised (--noise 0.1, each channel its own) so that a recording can be
    aligned, the tool records 30 seconds on the idle machine and 30 seconds while every core runs a
    busy loop, records while it is stopped (SIGSTOP) a few times for 30 to 250 ms, as a starved
    machine would stop it, and records while the player pauses a few times for 30 to 90 ms. Each
    file is judged against a witness (tests/e2e/witness.py): a plain recorder of the stream's
    monitor over the same time (of the sink's, for the pauses). Whatever the server or the machine did is in both; a fault is audio the
    witness holds and the file lacks, or the other way round, and the target is none.
Prints one table of figures with their targets per server, and exits 1 when any target row misses.
"""

import argparse
import json
import math
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import witness  # noqa: E402

APP_ID = "com.ableton.live"
FREQUENCY = 440.0
AMPLITUDE = 0.5
RATE = 48000
AAC = ("-c:a", "aac", "-b:a", "192k")
# FFmpeg's pulse input records 16-bit stereo by default: 10 ms of it.
TEN_MS_FRAGMENTS = ("-fragment_size", str(RATE // 100 * 2 * 2))


def cpu_seconds(usage):
    return usage.ru_utime + usage.ru_stime


def reap(process):
    """Waits for the child with wait4: (monotonic end time, rusage)."""
    _, status, usage = os.wait4(process.pid, 0)
    ended = time.monotonic()
    process.returncode = os.waitstatus_to_exitcode(status)
    return ended, usage


# The judged rows' noise: what aligns a recording with its witness.
JUDGED_NOISE = 0.1


def recorded_seconds(path):
    """The stream's exact length as its container records it (priming and padding excluded)."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                            "stream=duration_ts,time_base", "-of", "json", path],
                           check=True, capture_output=True, text=True)
    stream = json.loads(probe.stdout)["streams"][0]
    numerator, denominator = (int(part) for part in stream["time_base"].split("/"))
    return int(stream["duration_ts"]) * numerator / denominator


class Pace:
    """A plain recorder of the sink's monitor at 10 ms fragments, for the server's pace: the frames it
    received per second of wall time between two moments."""

    def __init__(self, server):
        self._process = subprocess.Popen(
            ["parec", "--device=%s.monitor" % server.sink, "--latency-msec=10", "--format=float32le",
             "--rate=%d" % RATE, "--channels=2", "--raw"],
            env=server.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._arrivals = []  # (monotonic time, frames received by then)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        frames = 0
        while True:
            chunk = self._process.stdout.read1(65536)
            if not chunk:
                return
            frames += len(chunk) // 8
            self._arrivals.append((time.monotonic(), frames))

    def between(self, start, end):
        """Frames received per second of wall time from `start` to `end`, divided by the rate."""
        inside = [(t, frames) for t, frames in list(self._arrivals) if start <= t <= end]
        if len(inside) < 2 or inside[-1][0] <= inside[0][0]:
            return 1.0
        return (inside[-1][1] - inside[0][1]) / (inside[-1][0] - inside[0][0]) / RATE

    def close(self):
        self._process.terminate()
        self._process.wait()
        self._thread.join(timeout=5)
        self._process.stdout.close()


def record_ours(binary, server, seconds, output, pace=None):
    started = time.monotonic()
    process = subprocess.Popen([binary, output, repr(seconds)], env=server.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = process.stdout.readline()
    ready_at = time.monotonic()
    rest = process.stdout.read()
    stderr = process.stderr.read()
    ended, usage = reap(process)
    process.stdout.close()
    process.stderr.close()
    lines = [json.loads(line) for line in (first + rest).decode().splitlines()]
    if process.returncode != 0 or len(lines) != 2 or lines[-1].get("type") != "complete":
        raise RuntimeError(f"the tool failed (status {process.returncode}): {lines} {stderr!r}")
    if stderr:
        raise RuntimeError(f"the tool wrote to standard error: {stderr!r}")
    # A take holds the requested duration of the server's frames: what the server took to deliver
    # them is not the tool's.
    delivered = pace.between(started, ended) if pace else 1.0
    return {
        "cpu": cpu_seconds(usage) / seconds,
        "wakeups": usage.ru_nvcsw / seconds,
        "ready": ready_at - started,
        "over": ended - started - seconds / delivered,
        "pace": delivered,
        "error": lines[-1]["metrics"]["duration_seconds"] - seconds,
        "file_error": recorded_seconds(output) - seconds,
    }


def ffmpeg_command(monitor, seconds, output, codec=AAC, options=()):
    return ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "pulse", *options, "-i", monitor,
            "-t", repr(seconds), *codec, output]


def record_ffmpeg(server, monitor, seconds, output, options=(), pace=None):
    started = time.monotonic()
    process = subprocess.Popen(ffmpeg_command(monitor, seconds, output, options=options), env=server.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    stderr = process.stderr.read()
    ended, usage = reap(process)
    process.stderr.close()
    if process.returncode != 0:
        raise RuntimeError(f"ffmpeg failed (status {process.returncode}): {stderr.decode(errors='replace')}")
    delivered = pace.between(started, ended) if pace else 1.0
    return {
        "cpu": cpu_seconds(usage) / seconds,
        "wakeups": usage.ru_nvcsw / seconds,
        "over": ended - started - seconds / delivered,
        "error": recorded_seconds(output) - seconds,
    }


def wait_for_small_sink_latency(server, limit_seconds=6.0):
    """PulseAudio's idle null sink renders 2 s ahead when a stream starts; a monitor gets nothing
    until that has played out (tests/e2e/SERVERS.md). Waits until the sink reports under 50 ms."""
    deadline = time.monotonic() + limit_seconds
    while time.monotonic() < deadline:
        latencies = [int(line.split()[1]) for line in server.pactl("list", "sinks").splitlines()
                     if line.strip().startswith("Latency:") and line.split()[1].isdigit()]
        if latencies and max(latencies) < 50_000:
            return
        time.sleep(0.1)


def realtime(pid):
    """Gives the player's thread a real-time priority, as a DAW's audio thread has, so that the source
    keeps playing under the load; says what it got."""
    try:
        os.sched_setscheduler(pid, os.SCHED_FIFO, os.sched_param(10))
        return "real-time (SCHED_FIFO 10)"
    except OSError as error:
        return f"normal ({error.strerror})"


class Hogs:
    """One busy loop per core at normal priority, for as long as the block runs."""

    def __init__(self, count):
        self.count = count
        self.processes = []

    def __enter__(self):
        self.processes = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(self.count)]
        return self

    def __exit__(self, *exc):
        for process in self.processes:
            process.kill()
        for process in self.processes:
            process.wait()
        return False


def timed_runs(server, args, folder, label, results):
    monitor = server.sink + ".monitor"
    pace = Pace(server)
    try:
        for repetition in range(args.repetitions):
            path = os.path.join(folder, f"{label}-%s-{repetition}.m4a")
            ours = record_ours(args.binary, server, args.seconds, path % "ours", pace)
            theirs = record_ffmpeg(server, monitor, args.seconds, path % "ffmpeg", pace=pace)
            like = record_ffmpeg(server, monitor, args.seconds, path % "ffmpeg10", options=TEN_MS_FRAGMENTS, pace=pace)
            results["ours"].append(ours)
            results["ffmpeg"].append(theirs)
            results["ffmpeg10"].append(like)
            print(f"  {label} #{repetition + 1}: ours cpu {ours['cpu']:.4f} s/s, ready {ours['ready'] * 1e3:.1f} ms, "
                  f"over {ours['over'] * 1e3:.1f} ms at the server's pace {ours['pace']:.4f}, duration "
                  f"{ours['error'] * 1e3:+.1f} ms (file {ours['file_error'] * 1e3:+.1f} ms) | ffmpeg cpu "
                  f"{theirs['cpu']:.4f} s/s, over {theirs['over'] * 1e3:.1f} ms, duration {theirs['error'] * 1e3:+.1f} ms"
                  f" | ffmpeg 10 ms cpu {like['cpu']:.4f} s/s", flush=True)
    finally:
        pace.close()


def judged_take(server, args, path, seconds, during=None, stream=None):
    """Records `seconds` beside a witness (of the sink input `stream`, else of the sink), calling
    during(process, ready moment) while it runs; returns (the tool's figures, the verdict, the moment
    of its ready line)."""
    with witness.Witness(server, stream=stream) as heard:
        try:
            process = subprocess.Popen([args.binary, path, repr(seconds)], env=server.env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            started = time.monotonic()
            process.stdout.readline()
            ready = time.monotonic()
            if during:
                during(process, ready)
            stdout, stderr = process.communicate()
            ended = time.monotonic()
            if process.returncode != 0 or stderr:
                raise RuntimeError(f"the tool failed (status {process.returncode}): {stdout!r} {stderr!r}")
            samples = heard.samples()
        finally:
            heard.close()
    pace = args.pace if args.pace is not None else 0.05 if server.name == "pipewire" else 0.0
    # On PipeWire the tool places a pause by the server's statements, which differ from the sink's
    # own silence by the sink's cycles and the player's refill after the resume (up to 31 ms
    # measured): one fragment, 43 ms, is allowed besides the 2 ms (see test_recording.py).
    slack_ms = 2.0 + (2048 / 48 if server.name == "pipewire" else 0.0)
    verdict = witness.judge(path, samples, pace=pace, slack_ms=slack_ms)
    return {"over": ended - started - seconds, "ready": ready - started}, verdict, ready


def quiet_run(server, args, folder, label, results, player):
    print(f"  {label}: {args.judged_seconds:g} s on the idle machine, judged against its witness ...", flush=True)
    results["quiet"] = judged_take(server, args, os.path.join(folder, f"{label}-quiet.m4a"), args.judged_seconds,
                                   stream=player.input_index)[:2]


def loaded_run(server, args, folder, label, results, player):
    cores = os.cpu_count() or 2
    results["player_priority"] = "normal" if args.player_normal_priority else realtime(player.process.pid)
    print(f"  {label}: {args.judged_seconds:g} s under {cores} busy loops, the player at "
          f"{results['player_priority']} priority, judged against its witness ...", flush=True)
    with Hogs(cores):
        results["loaded"] = judged_take(server, args, os.path.join(folder, f"{label}-loaded.m4a"),
                                        args.judged_seconds, stream=player.input_index)[:2]


def near(faults, start, end):
    return [fault for fault in faults if fault.end > start and fault.start < end]


def stall_run(server, args, folder, label, results, player):
    """Stops the whole tool (SIGSTOP) for a few lengths of time while it records, as a starved
    machine would, and finds what each stop cost against the witness."""
    stalls = [(2.0 + 2.5 * i, length / 1e3) for i, length in enumerate(args.stalls_ms)]

    def stop(process, ready):
        for at, length in stalls:
            time.sleep(max(0.0, ready + at - time.monotonic()))
            process.send_signal(signal.SIGSTOP)
            time.sleep(length)
            process.send_signal(signal.SIGCONT)

    _, verdict, _ = judged_take(server, args, os.path.join(folder, f"{label}-stalled.m4a"), stalls[-1][0] + 2.0, stop,
                                stream=player.input_index)
    # The file starts a little before the ready line: look from just before each stop on.
    results["stalls"] = [(length, near(verdict.faults, at - 0.05, at + length + 0.3)) for at, length in stalls]
    accounted = {id(fault) for _, found in results["stalls"] for fault in found}
    results["stall_elsewhere"] = [fault for fault in verdict.faults if id(fault) not in accounted]
    results["stall_verdict"] = verdict


def pause_run(server, args, folder, label, results, player):
    """Pauses the player (corks its stream) a few times while the tool records: each pause must come
    out as the silence the witness holds, and nothing else may differ. The witness is the sink's
    monitor: PipeWire's monitor of a paused stream sends nothing, so the stream's holds no pause."""
    pauses = [(2.0 + 2.0 * i, length / 1e3) for i, length in enumerate(args.pauses_ms)]

    def pause(process, ready):
        for at, length in pauses:
            time.sleep(max(0.0, ready + at - time.monotonic()))
            player.pause()
            time.sleep(length)
            player.resume()

    _, verdict, _ = judged_take(server, args, os.path.join(folder, f"{label}-paused.m4a"), pauses[-1][0] + 2.0, pause)
    results["pauses"] = [(length, near(verdict.faults, at - 0.05, at + length + 0.3)) for at, length in pauses]
    accounted = {id(fault) for _, found in results["pauses"] for fault in found}
    results["pause_elsewhere"] = [fault for fault in verdict.faults if id(fault) not in accounted]
    results["pause_verdict"] = verdict


def measure(server, args, folder, label):
    from sound_server import TonePlayer

    results = {"label": label, "ours": [], "ffmpeg": [], "ffmpeg10": []}
    if args.noise_dbfs is not None and args.repetitions > 0:
        noise = 10 ** (args.noise_dbfs / 20)
        with TonePlayer(server, app_id=APP_ID, frequency=FREQUENCY, amplitude=AMPLITUDE,
                        extra=("--latency-ms", str(args.player_latency_ms), "--noise", repr(noise))):
            wait_for_small_sink_latency(server)
            results["noisy"] = {"ours": [], "ffmpeg": [], "ffmpeg10": []}
            timed_runs(server, args, folder, label + " over noise", results["noisy"])
    with TonePlayer(server, app_id=APP_ID, frequency=FREQUENCY, amplitude=AMPLITUDE,
                    extra=("--latency-ms", str(args.player_latency_ms))):
        wait_for_small_sink_latency(server)
        results["load_before"] = os.getloadavg()[0]
        timed_runs(server, args, folder, label, results)
        results["load_after"] = os.getloadavg()[0]  # before the hogs add theirs
    with TonePlayer(server, app_id=APP_ID, frequency=FREQUENCY, amplitude=AMPLITUDE,
                    extra=("--latency-ms", str(args.player_latency_ms), "--noise", repr(JUDGED_NOISE))) as player:
        wait_for_small_sink_latency(server)
        if args.judged_seconds > 0:
            quiet_run(server, args, folder, label, results, player)
            loaded_run(server, args, folder, label, results, player)
        if args.stalls_ms:
            stall_run(server, args, folder, label, results, player)
        if args.pauses_ms:
            pause_run(server, args, folder, label, results, player)
    return results


def median(runs, key):
    return statistics.median(run[key] for run in runs)


def verdict(ok):
    return "PASS" if ok else "MISS"


def fault_list(faults, limit=4):
    text = "; ".join(repr(fault) for fault in faults[:limit])
    return text + ("; ..." if len(faults) > limit else "")


def table(results, args):
    ms = 1e3
    rows = []  # (figure, ours, ffmpeg, target, result)
    ours, theirs, like = results["ours"], results["ffmpeg"], results["ffmpeg10"]
    if ours:
        cpu_ours, cpu_theirs, cpu_like = median(ours, "cpu"), median(theirs, "cpu"), median(like, "cpu")
        ratio = cpu_ours / cpu_theirs if cpu_theirs > 0 else math.inf
        # A figure, not a target: the encoder's mid/side search, kept for real stereo, doubles its
        # work on a noise-free sine whose channels are equal. The noise-floor rows are the target.
        rows.append(("CPU s per recorded s, pure sine", f"{cpu_ours:.4f}", f"{cpu_theirs:.4f}", "(figure)", ""))
        rows.append(("  ratio ours / ffmpeg", f"{ratio:.3f}", "", "(figure)", ""))
        rows.append(("  ffmpeg with 10 ms fragments", f"ratio {cpu_ours / cpu_like:.3f}", f"{cpu_like:.4f}",
                     "(figure)", ""))
        rows.append(("  voluntary context switches / s", f"{median(ours, 'wakeups'):.0f}",
                     f"{median(theirs, 'wakeups'):.0f} ({median(like, 'wakeups'):.0f} at 10 ms)", "(figure)", ""))
        over = median(ours, "over")
        rows.append(("wall time beyond the server's delivery", f"{over * ms:.1f} ms",
                     f"{median(theirs, 'over') * ms:.1f} ms", "< 100 ms (10 s)", verdict(over < 0.100)))
        rows.append(("  the server's pace (frames / wall time)", f"{median(ours, 'pace'):.4f}", "", "(figure)", ""))
        ready = median(ours, "ready")
        rows.append(("ready line after process start", f"{ready * ms:.1f} ms", "-", "< 100 ms", verdict(ready < 0.100)))
        rows.append(("recorded duration - request", f"{median(ours, 'error') * ms:+.1f} ms",
                     f"{median(theirs, 'error') * ms:+.1f} ms", "(figure)", ""))
    if "noisy" in results:
        noisy_ours, noisy_theirs = median(results["noisy"]["ours"], "cpu"), median(results["noisy"]["ffmpeg"], "cpu")
        noisy_ratio = noisy_ours / noisy_theirs if noisy_theirs > 0 else math.inf
        rows.append((f"CPU s per recorded s, over a {args.noise_dbfs:g} dBFS floor", f"{noisy_ours:.4f}",
                     f"{noisy_theirs:.4f}", "ours <= ffmpeg's", verdict(noisy_ratio <= 1)))
        rows.append(("  ratio ours / ffmpeg", f"{noisy_ratio:.3f}", "", "<= 1 (aim 0.7)", verdict(noisy_ratio <= 1)))
    for key, name in (("quiet", "on the idle machine"), ("loaded", "under CPU hogs")):
        if key in results:
            figures, judged = results[key]
            rows.append((f"{args.judged_seconds:g} s {name}: faults against the witness", str(len(judged.faults)), "",
                         "none", verdict(judged.faithful)))
            rows.append(("  worst block: correlation, level", f"{judged.worst_correlation:.2f}, "
                         f"{judged.worst_level_db:+.1f} dB", "", "(figure)", ""))
            rows.append(("  wall time beyond request, ready line", f"{figures['over'] * ms:.1f} ms, "
                         f"{figures['ready'] * ms:.1f} ms", "", "(figure)", ""))
    for key, what in (("stalls", "tool stopped"), ("pauses", "player paused")):
        for length, found in results.get(key, []):
            rows.append((f"{what} {length * ms:.0f} ms: faults against the witness", str(len(found)), "", "none",
                         verdict(not found)))
        elsewhere = results.get(key[:-1] + "_elsewhere")
        if elsewhere is not None:
            rows.append(("  faults elsewhere in that take", str(len(elsewhere)), "", "none", verdict(not elsewhere)))

    header = ("figure", "SorvanelAudio", "FFmpeg", "target", "result")
    widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(5)]
    line = "  ".join("-" * width for width in widths)
    print()
    print(f"{results['label']}: {args.seconds:g} s of a {FREQUENCY:g} Hz sine, medians of {args.repetitions}; "
          f"FFmpeg records the sink's monitor; load average before / after the timed runs: "
          f"{results['load_before']:.2f} / {results['load_after']:.2f} on {os.cpu_count()} cores")
    print(line)
    print("  ".join(str(cell).ljust(width) for cell, width in zip(header, widths)))
    print(line)
    for row in rows:
        print("  ".join(str(cell).ljust(width) for cell, width in zip(row, widths)).rstrip())
    print(line)
    if "loaded" in results:
        print(f"Under load the player ran at {results['player_priority']} priority. Judged takes hold a "
              f"{FREQUENCY:g} Hz sine over noise ({JUDGED_NOISE:g}), against a witness: the stream's monitor, the sink's "
              "for the pauses.")
    for key, name in (("quiet", "idle"), ("loaded", "loaded")):
        if key in results:
            print(f"  {name}: {results[key][1]}")
    for key, name in (("stall_verdict", "stopped"), ("pause_verdict", "paused")):
        if key in results:
            print(f"  {name}: {results[key]}")
    missed = [row[0].strip() for row in rows if row[4] == "MISS"]
    print(f"{results['label']}: " + (f"MISSED {', '.join(missed)}" if missed else "every target met"))
    return not missed


def main():
    build = os.path.join(ROOT, "build", "release")
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=10.0, help="duration of each timed recording (10)")
    parser.add_argument("--repetitions", type=int, default=3, help="timed recordings per program; 0 skips them (3)")
    parser.add_argument("--judged-seconds", type=float, default=30.0,
                        help="duration of the judged takes, on the idle machine and under CPU load; 0 skips them (30)")
    parser.add_argument("--pace", type=float, default=None,
                        help="how much a pause the tool places may differ from the witness's, as a share of it "
                             "(default: 0 on PulseAudio, whose monitor delivers a pause's silence, 0.05 on PipeWire)")
    parser.add_argument("--noise-dbfs", type=float, default=-80.0,
                        help="repeat the timed runs with the sine over a noise floor this loud (-80)")
    parser.add_argument("--player-latency-ms", type=float, default=20.0, help="the tone player's buffer (20)")
    parser.add_argument("--player-normal-priority", action="store_true",
                        help="leave the player at normal priority under the load (its own underruns then show)")
    parser.add_argument("--stalls-ms", type=lambda text: [float(v) for v in text.split(",") if v], default="30,60,120,250",
                        help="stop the tool this long (SIGSTOP) once each during one recording; empty skips (30,60,120,250)")
    parser.add_argument("--pauses-ms", type=lambda text: [float(v) for v in text.split(",") if v], default="30,60,90",
                        help="pause the player this long once each during one recording; empty skips (30,60,90)")
    parser.add_argument("--pipewire", action="store_true", help="also measure against a private PipeWire stack")
    parser.add_argument("--binary", default=os.path.join(build, "src", "SorvanelAudio"))
    parser.add_argument("--tone-player", default=os.path.join(build, "tools", "tone_player", "sorvanel-tone-player"))
    parser.add_argument("--keep", action="store_true", help="keep the recordings and print their folder")
    args = parser.parse_args()
    os.environ["SORVANEL_TONE_PLAYER"] = args.tone_player
    for path in (args.binary, args.tone_player):
        if not os.access(path, os.X_OK):
            sys.exit(f"not built: {path}")

    from sound_server import PulseAudioServer

    servers = [("PulseAudio", PulseAudioServer)]
    if args.pipewire:
        from pipewire_server import PipeWireServer
        servers.append(("PipeWire", PipeWireServer))

    folder = tempfile.mkdtemp(prefix="sorvanel-bench-")
    met = True
    try:
        for label, server_class in servers:
            with server_class() as server:
                print(f"{label}: private server up", flush=True)
                met = table(measure(server, args, folder, label), args) and met
    finally:
        if args.keep:
            print(f"recordings kept in {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)
    sys.exit(0 if met else 1)


if __name__ == "__main__":
    main()
