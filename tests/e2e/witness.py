"""A witness of what the server delivered, and the judge that holds a recording against it.

A shared machine stalls (a real-time thread wakes 15-100 ms late about every two seconds) and a
server then plays gaps, skips cycles or runs at its own pace: PipeWire delivers about 0.98 of wall
time there. So a recording is never judged against what a player was asked to play, only against a
witness: a plain recorder with a generous buffer that records the same audio in the same run,
started before the tool and stopped after it: the monitor of the stream where one plays throughout,
else the sink's (see Witness). Whatever the server did is in both; what the witness holds and the
file lacks, or the file holds and the witness lacks, is the tool's fault.

    with Witness(server, stream=player.input_index) as witness:
        ... run the tool ...
    verdict = judge(path, witness.samples())
    assert verdict.faithful, verdict

The judge compares the decoded file (AAC) with the aligned witness in blocks of 10 ms, by level and
by correlation. Correlation needs a signal that never repeats: a sine repeats every few dozen
frames, so the players add noise of their own (`--noise`), and both recordings are whitened (the
witness's spectrum flattened, so that a loud sine weighs no more than the noise beside it) and
kept to 100-4000 Hz, where FFmpeg's AAC at 192 kbit/s keeps the waveform (above it, it substitutes
noise for noise). A faithful recording's blocks correlate at 0.75-0.99 there (0.73 once encoded
twice), one shifted by a block at -0.3-0.3.

The file is aligned with the witness by cross-correlation, once per stretch of sound: where the
file resumes after silence (a pause) it is aligned anew, since the tool places a pause by the
server's statement, and where the server left a gap (PipeWire sends nothing for a paused stream)
that can differ from the witness's silence by the server's pace. The silence the witness holds
between two stretches must then be silence, and as long as the file's within `pace` of its length.
Inside a stretch of sound nothing may move: a block dropped, repeated or reordered there shows as
a block that no longer correlates, and the judge aligns what follows anew to say by how much.
"""

import json
import math
import os
import shutil
import subprocess
import tempfile
import time

import numpy

from sound_server import end_process

RATE = 48000
BLOCK = RATE // 100
# A block this quiet (RMS over both channels) is silence.
SILENT_DBFS = -60.0
# AAC spreads a cut over a frame or two (pre- and post-echo), measured up to -39 dBFS beside a
# -9 dBFS tone: a block of the file this quiet where the witness is silent is that, not invented
# audio. The judged players play at -9 to -15 dBFS.
CODEC_SPREAD_DBFS = -30.0
# Faithful blocks stay within a dB of the witness (the codec's error; 0.7 dB measured) and correlate
# above 0.75; a block shifted by 10 ms correlates at 0.3 at most.
LEVEL_DB = 2.0
CORRELATION = 0.6
# The take's edges: the file's first and last AAC frames (1024 frames each, 21 ms), which the encoder
# codes without context (measured: the first two blocks of a faithful take fail), and a margin.
EDGE_SECONDS = 0.05
# Aligning needs this much sound: 100 ms of whitened noise leave no doubt.
ALIGN_SECONDS = 0.1
# Blocks after a cut that aligning leaves out: AAC's transform window is 2048 frames.
CLICK_BLOCKS = 5
# How far from where the previous stretch's alignment puts it a resumed stretch is looked for.
SEARCH_SECONDS = 2.0
# Where the machine stalls, PipeWire's sink plays silence that the stream's own monitor, which the
# tool records, does not hold: in place of some of the stream's audio, or before it (SERVERS.md).
# Digital silence in a witness of the sink, inside sound that the file holds without a break, up to
# two of its 512-frame cycles, is that (measured: 256 and 512 frames on an idle machine): the
# server's, not the application's audio. Longer ones are a fault: a stream that plays throughout
# is witnessed by its own monitor instead.
UNDERRUN_FRAMES = 1024
BAND_HZ = (100.0, 4000.0)
# The witness's buffer: parec delivers 200 ms at a time, so what it holds of a take's end has
# reached the file only that much later.
WITNESS_LATENCY_MS = 200


def decoded(path):
    """The file decoded by FFmpeg to 48 kHz stereo float, cut to the length its container records
    (the decoder still emits the last frame's padding): an array of frames x 2."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                            "stream=duration_ts,time_base", "-of", "json", path],
                           check=True, capture_output=True, text=True, timeout=60)
    stream = json.loads(probe.stdout)["streams"][0]
    numerator, denominator = (int(part) for part in stream["time_base"].split("/"))
    frames = round(int(stream["duration_ts"]) * numerator * RATE / denominator)
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "f32le", "-acodec", "pcm_f32le",
                          "-ar", str(RATE), "-ac", "2", "-"], check=True, capture_output=True, timeout=120).stdout
    return numpy.frombuffer(raw, numpy.float32).reshape(-1, 2)[:frames].astype(numpy.float64)


class Witness:
    """`parec` of a sink's monitor, or of one stream's (`stream`: its sink input), 48 kHz stereo
    float, with a 200 ms buffer, into a file; a context manager. It records before the block's body
    runs (it waits for its first data) and until a while after it, so that everything the tool could
    have recorded in the body is in it.

    Where the server's machine stalls, PipeWire's sink plays silence in place of some of a stream's
    audio, or besides it, that the stream's own monitor (what the tool records) does not hold
    (SERVERS.md), and now and then misses one of its cycles: one stream that plays throughout is
    witnessed by its own monitor (at `latency_ms` fragments, below the capture's, where it ends mid-take:
    the server drops the fragment a monitor had begun). A pause on
    PipeWire (its stream's monitor sends nothing meanwhile) is witnessed by the sink's monitor, and on
    PulseAudio several streams and a stream that moves too."""

    def __init__(self, server, sink=None, stream=None, latency_ms=WITNESS_LATENCY_MS):
        self._server = server
        self.sink = sink or server.sink
        self._stream = stream
        self._latency_ms = latency_ms
        self._folder = None
        self._process = None
        self.path = None

    def __enter__(self):
        self._folder = tempfile.mkdtemp(prefix="sorvanel-witness-")
        self.path = os.path.join(self._folder, "witness.raw")
        with open(self.path, "wb") as output:
            of_stream = [] if self._stream is None else ["--monitor-stream=%d" % self._stream]
            self._process = subprocess.Popen(
                ["parec", "--device=%s.monitor" % self.sink, *of_stream, "--latency-msec=%d" % self._latency_ms,
                 "--format=float32le", "--rate=%d" % RATE, "--channels=2", "--raw"],
                env=self._server.env, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while os.path.getsize(self.path) == 0:
            if self._process.poll() is not None or time.monotonic() > deadline:
                self._stop()
                raise RuntimeError("the witness (parec of %s.monitor) recorded nothing within 10 s" % self.sink)
            time.sleep(0.01)
        return self

    def stop(self):
        """Stops recording once what the server delivered up to now has reached the file: it is
        written a buffer's length late."""
        if self._process is not None:
            time.sleep(2.5 * self._latency_ms / 1000)
            self._stop()

    def _stop(self):
        end_process(self._process)
        self._process = None

    def __exit__(self, *exc):
        self.stop()
        return False

    def samples(self):
        """What it recorded: an array of frames x 2."""
        self.stop()
        data = numpy.fromfile(self.path, numpy.float32)
        return data[:len(data) // 2 * 2].reshape(-1, 2).astype(numpy.float64)

    def close(self):
        self._stop()
        if self._folder:
            shutil.rmtree(self._folder, ignore_errors=True)
            self._folder = None


def each_stream_as_in(path, witnesses):
    """The file's samples, and a witness of the streams it mixes: the sum of their own witnesses, each
    placed where it lies in the file. Where a sink's monitor does not keep its streams' alignment
    (PipeWire's under load, SERVERS.md), this holds each stream frame for frame; how the streams lie
    against each other is then the file's, and judged no further."""
    samples = decoded(path)
    start, size = len(samples) // 4, min(RATE, len(samples) // 2)
    part = samples[start:start + size]
    total = numpy.zeros_like(samples)
    for witness in witnesses:
        theirs = witness.samples()
        found, _ = _locate(part, theirs, 0, len(theirs))
        if found is None:
            raise ValueError("a stream's witness is shorter than the file")
        shift = found - start  # witness frame minus file frame
        lo, hi = max(0, -shift), min(len(samples), len(theirs) - shift)
        total[lo:hi] += theirs[lo + shift:hi + shift]
    return samples, total


def with_the_sinks_pauses(stream, sink, shortest_ms=100):
    """A stream's own witness (samples) with its pauses as long as the sink's witness holds them.
    PipeWire's monitor of a paused stream sends nothing, so its own witness has no pause; its sink
    plays the pause as silence, but around a stall the sink's mix and the stream's monitor part ways
    for a moment (SERVERS.md), where the stream's own holds what the tool records. Each run of the
    sink's silence of at least `shortest_ms` between sounds goes in after the audio that precedes it
    in the sink, unless the stream's own holds silence there too: a player that ran dry, whose
    silence the tool records as its stream's monitor does."""
    quiet = numpy.abs(sink).max(axis=1) <= 10 ** (SILENT_DBFS / 20)
    runs = numpy.diff(numpy.concatenate(([0], quiet.astype(int), [0])))
    starts, stops = numpy.flatnonzero(runs == 1), numpy.flatnonzero(runs == -1)
    size = int(ALIGN_SECONDS * RATE)
    parts, taken = [], 0
    for begin, stop in zip(starts, stops):
        if stop - begin < shortest_ms * RATE // 1000 or begin < 3 * size or stop >= len(sink):
            continue
        # The audio before the pause, where the two agree: a stall right there may part them.
        for back in (size, 2 * size, 3 * size):
            found, correlation = _locate(sink[begin - back:begin - back + size], stream, taken, len(stream))
            if found is not None and correlation > 0.99:
                break
        else:
            raise ValueError("the sink's audio before its silence at frame %d is not the stream's" % begin)
        at = found + back
        if not numpy.abs(stream[at:at + 256]).any():
            continue
        parts += [stream[taken:at], numpy.zeros((stop - begin, 2), stream.dtype)]
        taken = at
    return numpy.concatenate(parts + [stream[taken:]])


def _level(blocks):
    return 10 * numpy.log10(numpy.mean(blocks * blocks, axis=(-2, -1)) + 1e-30)


def _whitening(witness):
    """A filter (frequencies, gains) that flattens the witness's spectrum within the band."""
    size = 4096
    count = len(witness) // size
    if count == 0:
        raise ValueError("the witness holds less than %d frames" % size)
    segments = witness[:count * size].reshape(count, size, 2) * numpy.hanning(size)[None, :, None]
    power = (numpy.abs(numpy.fft.rfft(segments, axis=1)) ** 2).mean(axis=(0, 2))
    frequencies = numpy.fft.rfftfreq(size, 1 / RATE)
    inside = (frequencies >= BAND_HZ[0]) & (frequencies <= BAND_HZ[1])
    floor = power[inside].max() * 1e-12 if inside.any() else 1e-30
    return frequencies, numpy.where(inside, 1 / numpy.sqrt(numpy.maximum(power, floor)), 0.0)


def _whitened(samples, filter_):
    frequencies, gains = filter_
    spectrum = numpy.fft.rfft(samples, axis=0)
    spectrum *= numpy.interp(numpy.fft.rfftfreq(len(samples), 1 / RATE), frequencies, gains)[:, None]
    return numpy.fft.irfft(spectrum, len(samples), axis=0)


def _locate(part, whole, first, last):
    """The offset o in [first, last] at which whole[o:o+len(part)] correlates best with part, and
    that correlation (normalised: 1 for the same signal)."""
    first, last = max(first, 0), min(last, len(whole) - len(part))
    if last < first:
        return None, 0.0
    segment = whole[first:last + len(part)]
    size = 1 << int(math.ceil(math.log2(len(segment) + len(part))))
    products = sum(numpy.fft.irfft(numpy.fft.rfft(segment[:, channel], size)
                                   * numpy.conj(numpy.fft.rfft(part[:, channel], size)), size)
                   for channel in range(2))[:last - first + 1]
    energy = numpy.concatenate(([0.0], numpy.cumsum((segment * segment).sum(axis=1))))
    windows = energy[len(part):len(part) + last - first + 1] - energy[:last - first + 1]
    mine = max((part * part).sum(), 1e-30)
    correlation = products / numpy.sqrt(numpy.maximum(windows, 1e-30) * mine)
    # A near-silent stretch (the whitening filter rings into silence) is no match, however it
    # correlates: the same audio has the same level.
    correlation[windows < mine / 10] = 0.0
    best = int(numpy.argmax(correlation))
    return first + best, float(correlation[best])


class Fault:
    """A stretch of the file that does not hold what the witness holds."""

    def __init__(self, start, end, what):
        self.start, self.end, self.what = start, end, what

    def __repr__(self):
        return "%.3f-%.3f s: %s" % (self.start, self.end, self.what)


class Verdict:
    """What the judge found: `faults` (none: faithful), and the figures that say how well it held."""

    def __init__(self):
        self.faults = []
        self.underruns = []  # (file s, ms): silence of the sink's that only the witness holds
        self.offsets = []  # (file s, witness s) where each stretch of sound was aligned
        self.judged = 0  # blocks judged
        self.worst_correlation = 1.0
        self.worst_level_db = 0.0

    @property
    def faithful(self):
        return self.judged > 0 and not self.faults

    def __str__(self):
        head = ("%d faults in %d blocks of 10 ms" % (len(self.faults), self.judged) if self.faults
                else "faithful: %d blocks of 10 ms" % self.judged)
        figures = "worst correlation %.2f, worst level %+.1f dB; aligned at %s" % (
            self.worst_correlation, self.worst_level_db,
            ", ".join("%.3f s -> %.3f s" % pair for pair in self.offsets[:6]) or "nothing")
        if self.underruns:
            figures += "; the sink's own silence (less than none: a cycle it missed) at %s" % ", ".join(
                "%.3f s (%.1f ms)" % pair for pair in self.underruns[:6])
        faults = "".join("\n  %r" % fault for fault in self.faults[:12])
        more = "\n  ..." if len(self.faults) > 12 else ""
        return "%s (%s)%s%s" % (head, figures, faults, more)


def judge(path_or_samples, witness, since=0.0, until=None, pace=0.0, slack_ms=2.0, edge=EDGE_SECONDS,
          unplayed_frames=0, onset_frames=0):
    """Holds the file (a path, or decoded samples) against the witness's samples over the file's
    seconds [since, until), less `edge` seconds at the take's own start and end. A silence between
    two stretches of sound may differ from the witness's by `slack_ms` plus `pace` of its length
    (the server's pace, where the tool places a pause by the server's statement). Inside sound, the
    file may hold up to `unplayed_frames` that a witness of a sink lacks altogether (PipeWire's sink
    now and then misses a stream's cycle, SERVERS.md). The file may lack up to `onset_frames` of the
    witness's first sound (PipeWire sends a monitor made while its stream is paused nothing of the
    stream's first cycle now and then, SERVERS.md)."""
    samples = decoded(path_or_samples) if isinstance(path_or_samples, str) else path_or_samples
    judge_ = _Judge(samples, witness)
    judge_.unplayed_frames = unplayed_frames
    judge_.onset_frames = onset_frames
    return judge_.run(since, until, pace, slack_ms, edge)


class _Judge:
    def __init__(self, samples, witness):
        self.samples, self.witness = samples, witness
        filter_ = _whitening(witness)
        self.ours, self.theirs = _whitened(samples, filter_), _whitened(witness, filter_)
        self.count = len(samples) // BLOCK
        self.levels = _level(samples[:self.count * BLOCK].reshape(self.count, BLOCK, 2))
        self.sound = self.levels > SILENT_DBFS
        # Where the witness goes from silence to sound or back, the codec smears the file's block
        # (a transient spreads its quantisation noise over the transform window): such a block is
        # judged by its level alone, which still shows audio lost or invented there.
        loud = numpy.abs(witness).max(axis=1) > 10 ** (SILENT_DBFS / 20)
        envelope = numpy.convolve(loud.astype(float), numpy.ones(RATE // 1000), mode="same") > 0
        self.loud = numpy.concatenate(([0], numpy.cumsum(envelope)))
        self.verdict = Verdict()
        self.unplayed_frames = 0
        self.onset_frames = 0
        self.onset = int(numpy.argmax(loud)) if loud.any() else None  # the witness's first sound
        self.excused = set()  # pieces that begin past the sink's own silence

    @staticmethod
    def at(block):
        return block * BLOCK / RATE

    def fault(self, start, end, what):
        faults = self.verdict.faults
        if faults and faults[-1].what == what and abs(faults[-1].end - self.at(start)) < 1e-9:
            faults[-1].end = self.at(end)
        else:
            faults.append(Fault(self.at(start), self.at(end), what))

    def align(self, block, end, near=None, window=0):
        """Offset (witness frame minus file frame) of the sound from `block` on, and its correlation.
        The sound right after a cut is left out where there is enough after it: a cut is a click that
        spreads a loud tone's energy over the band, and a click of the file's own (a fault) would
        pull the alignment to wherever the tone's phase repeats."""
        size = round(ALIGN_SECONDS * RATE / BLOCK)
        skip = CLICK_BLOCKS if end - block >= CLICK_BLOCKS + size else 0
        part = self.ours[(block + skip) * BLOCK:min(end, block + skip + size) * BLOCK]
        here = (block + skip) * BLOCK
        if near is None:
            found, correlation = _locate(part, self.theirs, 0, len(self.theirs))
        else:
            found, correlation = _locate(part, self.theirs, here + near - window, here + near + window)
        return (None if found is None else found - here), correlation

    def without_onset(self, lo):
        """The level of the witness's block from frame `lo` less the first `onset_frames` of its first
        sound; None where the block holds none of them."""
        if not self.onset_frames or self.onset is None:
            return None
        cut_lo, cut_hi = max(self.onset, lo), min(self.onset + self.onset_frames, lo + BLOCK)
        if cut_lo >= cut_hi:
            return None
        theirs = self.witness[lo:lo + BLOCK].copy()
        theirs[cut_lo - lo:cut_hi - lo] = 0
        return _level(theirs[None])[0]

    def why_not(self, block, offset, record=True):
        """Why block `block` of the file, at `offset`, does not hold the witness's; None when it does."""
        lo = block * BLOCK + offset
        if lo < 0 or lo + BLOCK > len(self.witness):
            return "the witness does not reach this far (it started or stopped too soon)"
        theirs_level = _level(self.witness[lo:lo + BLOCK][None])[0]
        ours_level = self.levels[block]
        if theirs_level <= SILENT_DBFS:
            if ours_level <= CODEC_SPREAD_DBFS:
                return None
            return "sound the witness lacks (%.1f dBFS where the witness is silent)" % ours_level
        short = self.without_onset(lo)
        if ours_level <= SILENT_DBFS:
            if short is not None and short <= SILENT_DBFS:
                return None
            return "silence where the witness holds sound (%.1f dBFS)" % theirs_level
        a, b = self.ours[block * BLOCK:(block + 1) * BLOCK], self.theirs[lo:lo + BLOCK]
        correlation = float((a * b).sum() / math.sqrt(max((a * a).sum() * (b * b).sum(), 1e-30)))
        near_lo, near_hi = max(lo - BLOCK, 0), min(lo + 2 * BLOCK, len(self.witness))
        if 0 < self.loud[near_hi] - self.loud[near_lo] < near_hi - near_lo:
            correlation = 1.0  # beside a transition of the witness
        difference = ours_level - theirs_level
        if self.unplayed_frames and abs(difference) > LEVEL_DB:
            # A PipeWire sink that played silence in place of part of a stream's cycle (SERVERS.md):
            # the file's level is the rest of the witness's block's.
            theirs = self.witness[lo:lo + BLOCK]
            sounding = numpy.abs(theirs).max(axis=1) > 10 ** (SILENT_DBFS / 20)
            if 0 < sounding.sum() < BLOCK:
                difference = ours_level - _level(theirs[sounding][None])[0]
        if short is not None and difference < -LEVEL_DB:
            difference = min(0.0, ours_level - short)
        if record:
            verdict = self.verdict
            verdict.worst_correlation = min(verdict.worst_correlation, correlation)
            if abs(difference) > abs(verdict.worst_level_db):
                verdict.worst_level_db = difference
        if abs(difference) > LEVEL_DB:
            return "level %+.1f dB against the witness" % difference
        if correlation < CORRELATION:
            return "not the witness's audio here (correlation %.2f)" % correlation
        return None

    def pieces(self, first, last, pace, slack_ms):
        """The file's sound as pieces (start block, end block, offset), in order, each aligned with
        the witness: at the previous piece's offset where it fits there, else where it correlates
        best nearby. Blocks that fit nowhere are faults."""
        pieces = []
        align_blocks = round(ALIGN_SECONDS * RATE / BLOCK)
        block = first
        while block < last:
            if not self.sound[block]:
                block += 1
                continue
            end = block
            while end < last and self.sound[end]:
                end += 1
            offset = None
            if pieces:
                previous = pieces[-1][2]
                probe = range(block, min(end, block + align_blocks))
                if all(self.why_not(index, previous, record=False) is None for index in probe):
                    offset = previous
            if offset is None:
                if end - block < align_blocks // 2:
                    self.fault(block, end, "%d ms of sound, too short to align, that fits no alignment"
                               % ((end - block) * 10))
                    block = end
                    continue
                if pieces:
                    gap = (block - pieces[-1][1]) * BLOCK
                    window = max(int(slack_ms * RATE / 1000 + pace * gap) + 2 * BLOCK, int(SEARCH_SECONDS * RATE))
                    offset, correlation = self.align(block, end, pieces[-1][2], window)
                else:
                    offset, correlation = self.align(block, end)
                if offset is None or correlation < CORRELATION:
                    # Looked for again a stretch later: a file that holds none of it is judged in
                    # seconds, not minutes.
                    skip = min(end, block + align_blocks // 2)
                    self.fault(block, skip, "sound the witness does not hold (best correlation %.2f)"
                               % correlation)
                    block = skip
                    continue
                self.verdict.offsets.append((self.at(block), (block * BLOCK + offset) / RATE))
            start = block
            while block < end:
                why = self.why_not(block, offset)
                if why is not None:
                    later = self.underrun(block, end, offset)
                    if later is not None:
                        passed, later_offset = later
                        pieces.append((start, block + passed, offset))
                        start, offset = block + passed, later_offset
                        self.excused.add(start)
                        block += passed
                        continue
                    self.fault(block, block + 1, why)
                    break  # what follows may have moved: align it anew
                block += 1
            if block > start:
                pieces.append((start, block, offset))
            if block < end:
                block += 1
        return pieces

    def underrun(self, block, end, offset):
        """Where the file goes on without a break past digital silence that the witness alone holds
        here (the sink ran the stream dry), or past a cycle that the sink missed: how many blocks
        from `block` on that passes over, and the offset of what follows; else None."""
        after = block + 1
        if end - after < 3:
            return None
        found, correlation = self.align(after, end, offset, UNDERRUN_FRAMES + BLOCK)
        if found is None or correlation < CORRELATION or found == offset:
            return None
        if not -self.unplayed_frames <= found - offset <= UNDERRUN_FRAMES:
            return None
        if found < offset:
            # The witness lacks the cycle altogether; the block after the cut may hold some of it.
            if any(self.why_not(index, found, record=False) for index in range(after + 1, after + 3)):
                return None
            self.verdict.underruns.append((self.at(block), (found - offset) * 1000 / RATE))
            return 2, found
        if any(self.why_not(index, found, record=False) for index in range(after, min(end, after + 2))):
            return None
        lo, hi = block * BLOCK + offset, after * BLOCK + found
        quiet = numpy.abs(self.witness[lo:hi]).max(axis=1) <= 10 ** (SILENT_DBFS / 20)
        # One run of silence as long as the move, and what the file holds of this block is the rest.
        runs = numpy.diff(numpy.concatenate(([0], quiet.astype(int), [0])))
        starts, stops = numpy.flatnonzero(runs == 1), numpy.flatnonzero(runs == -1)
        if not any(stop - begin >= found - offset for begin, stop in zip(starts, stops)):
            return None
        self.verdict.underruns.append((self.at(block), (found - offset) * 1000 / RATE))
        return 1, found

    def run(self, since, until, pace, slack_ms, edge):
        verdict = self.verdict
        first = int(math.ceil(max(since, edge if since <= 0 else 0) * RATE / BLOCK))
        end_seconds = len(self.samples) / RATE - edge
        if until is not None:
            end_seconds = min(end_seconds, until)
        last = min(self.count, int(end_seconds * RATE // BLOCK))
        if last <= first:
            raise ValueError("nothing to judge between %.3f and %.3f s" % (self.at(first), self.at(last)))
        verdict.judged = last - first
        pieces = self.pieces(first, last, pace, slack_ms)
        if not pieces:
            self.fault(first, last, "no sound to align with the witness")
            return verdict
        # Silence before the first piece and after the last: the witness's silence at their offsets.
        for blocks, offset in ((range(first, pieces[0][0]), pieces[0][2]), (range(pieces[-1][1], last), pieces[-1][2])):
            for block in blocks:
                why = None if self.sound[block] else self.why_not(block, offset)
                if why is not None:
                    self.fault(block, block + 1, why)
        # Between two pieces: what the witness holds between their ends must be silence, as long as
        # the file's within the allowance; without silence between them, nothing may have moved.
        for (_, end, offset), (start, _, following) in zip(pieces, pieces[1:]):
            if start in self.excused:
                continue
            moved = following - offset
            ms = moved * 1000 / RATE
            silent = not self.sound[end:start].any() and start > end
            if not silent:
                if moved > 0:
                    around = self.witness[max(end * BLOCK + offset, 0):start * BLOCK + following]
                    quiet = (numpy.abs(around).max(axis=1) <= 10 ** (SILENT_DBFS / 20)).sum() if len(around) else 0
                    silent_skip = quiet >= moved
                    self.fault(end, start, "%.1f ms of the witness's %s missing here"
                               % (ms, "silence (longer than the sink's own)" if silent_skip else "audio"))
                elif moved < 0:
                    self.fault(end, start, "%.1f ms more here than the witness holds: inserted, repeated or "
                               "out of order" % -ms)
                continue
            gap = (start - end) * BLOCK
            between = self.witness[max(end * BLOCK + offset, 0):start * BLOCK + following]
            heard = int((numpy.abs(between).max(axis=1) > 10 ** (SILENT_DBFS / 20)).sum()) if len(between) else 0
            allowed = slack_ms * RATE / 1000 + pace * max(gap, gap + moved)
            if gap + moved < 0:
                self.fault(end, start, "the file repeats %.1f ms of the witness's audio" % -ms)
            elif heard:
                self.fault(end, start, "silence where the witness holds %.1f ms of sound" % (heard * 1000 / RATE))
            elif abs(moved) > allowed:
                self.fault(end, start, "a silence %.1f ms %s than the witness's (allowed %.1f ms)"
                           % (abs(ms), "shorter" if moved > 0 else "longer", allowed * 1000 / RATE))
        return verdict
