#pragma once

// The witness the backend's audio is judged against: a plain recording of the same audio in the
// same run, made as a person would beside the tool (parec with a generous buffer), of one
// stream's monitor (the path the capture takes, so frame for frame the same) or of the sink's.
// A machine that stalls, a server that skips its cycles or a player that runs dry is then in both
// recordings; what the witness holds and the capture lost, or the reverse, is the capture's fault.

#include <signal.h>

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "private_sound_server.h"

namespace sorvanel::testing {

class Witness {
  public:
    // Of the stream with this sink input index, or of a sink (`server`'s own by default) when
    // none is given.
    explicit Witness(const PrivateSoundServer& server,
                     std::optional<unsigned long> input = std::nullopt, std::string sink = {})
        : path_(server.folder() / ("witness-" + std::to_string(++count()) + ".raw")),
          ofSink_(!input) {
        std::vector<std::string> argv{which("parec"), "--latency-msec=200", "--format=float32le",
                                      "--rate=48000", "--channels=2",       "--raw"};
        argv.push_back(input ? "--monitor-stream=" + std::to_string(*input)
                             : "--device=" + (sink.empty() ? server.sink : sink) + ".monitor");
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("cannot create " + path_.string());
        pid_ = spawn(argv, fd);
        ::close(fd);
        // Recording once its first frames are written.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::error_code error;
        while (std::filesystem::file_size(path_, error) == 0 || error) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the witness recorded nothing within 10 s");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~Witness() {
        if (pid_ > 0) reap(std::exchange(pid_, -1), std::chrono::milliseconds(0));
    }
    Witness(const Witness&) = delete;
    Witness& operator=(const Witness&) = delete;

    // Ends the recording; its left channel.
    std::vector<float> stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGINT);
            reap(std::exchange(pid_, -1), std::chrono::seconds(10));
        }
        std::ifstream file(path_, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
        std::vector<float> left(bytes.size() / (2 * sizeof(float)));
        for (std::size_t frame = 0; frame < left.size(); ++frame)
            std::memcpy(&left[frame], bytes.data() + frame * 2 * sizeof(float), sizeof(float));
        return left;
    }

    bool ofSink() const { return ofSink_; }

  private:
    static int& count() {
        static int made = 0;
        return made;
    }
    std::filesystem::path path_;
    bool ofSink_;
    pid_t pid_ = -1;
};

// How a capture compares with its witness. The judged signal never repeats (the tone player's
// noise), so 32 frames place a stretch of it in the witness. The capture's audio must be the
// witness's own frames, frame for frame and in order; where it leaves the witness's frames it
// must go on further in them, and what it passed over there must be silence (a pause the capture
// places at a fragment's edge, a player run dry that the sink filled with silence). Its silences
// are reported against the witness's. Only the take's edges are left out: what the capture holds
// before the witness's first frame, and what the witness holds before and after the capture's.
struct Comparison {
    std::string fault;              // empty when the capture is faithful
    std::size_t stoppedAt = 0;      // where in the capture the judging stopped: its end, or a fault
    std::size_t witnessedFrom = 0;  // the witness's frames matched: from here
    std::size_t witnessedTo = 0;    // to here
    std::int64_t matched = 0;       // frames of audio found frame for frame
    std::int64_t unwitnessed = 0;   // frames at the capture's start the witness never had
    // Per place where the capture goes on later in the witness: how much more silence the
    // capture holds there than the witness (less than none: it left some out).
    std::vector<std::int64_t> added;
    // Frames of the witness's audio missing where the capture ends in silence.
    std::int64_t lostAtTheEnd = 0;
    // Per place where the capture holds a run of the stream's audio that a witness of the sink
    // never held (PipeWire's sink missed a cycle, or played silence in its place): its length.
    std::vector<std::int64_t> unplayed;
};

// Whether samples [from, to) are silence.
inline bool quiet(const std::vector<float>& samples, std::size_t from,
                  std::size_t to = std::size_t(-1)) {
    to = std::min(to, samples.size());
    return from >= to ||
           std::all_of(samples.begin() + std::ptrdiff_t(from), samples.begin() + std::ptrdiff_t(to),
                       [](float sample) { return std::abs(sample) < 1e-6f; });
}

// A witness of a PipeWire sink: the sink now and then misses one of its streams' cycles
// (measured: 256 frames, about once in 10 s, with no capture running) or plays silence in its
// place. A run of the capture up to `unplayedLimit` long is then allowed where it lies nowhere in
// the witness and the capture goes on exactly where the witness does, past the sink's silence
// at most as long.
inline constexpr std::size_t kPipeWireSinkCycles = 1024;  // two of its cycles

inline Comparison compare(const std::vector<float>& capture, const std::vector<float>& witness,
                          std::size_t unplayedLimit = 0) {
    constexpr std::size_t kKey = 32;
    constexpr std::size_t kFragment = 2048;  // the capture's, a power of two as PipeWire's cycle
    Comparison result;
    std::size_t lastAdded = 0;
    auto find = [&](std::size_t at, std::size_t from) -> std::optional<std::size_t> {
        const auto found = std::search(witness.begin() + std::ptrdiff_t(from), witness.end(),
                                       capture.begin() + std::ptrdiff_t(at),
                                       capture.begin() + std::ptrdiff_t(at + kKey));
        if (found == witness.end()) return std::nullopt;
        return std::size_t(found - witness.begin());
    };
    std::size_t& frame = result.stoppedAt;        // in the capture
    std::size_t& witnessed = result.witnessedTo;  // in the witness
    std::size_t silence = 0;                      // the capture's, before `frame`
    bool first = true;
    while (frame < capture.size()) {
        if (capture[frame] == 0.0f) {  // exact zeros: what the noise never makes for long
            ++silence;
            ++frame;
            continue;
        }
        if (frame + kKey > capture.size()) break;  // the edge
        auto at = find(frame, witnessed);
        // The capture may begin before its witness did: that edge is left out.
        while (first && !at && frame + 480 + kKey <= capture.size()) {
            frame += 480;
            result.unwitnessed = std::int64_t(frame);
            at = find(frame, 0);
        }
        for (std::size_t skip = kKey; !at && !first && skip <= unplayedLimit; skip += kKey) {
            if (frame + skip + kKey > capture.size() || find(frame + skip - kKey, 0)) break;
            const auto next = find(frame + skip, witnessed);
            if (next && *next - witnessed <= skip && quiet(witness, witnessed, *next)) {
                result.unplayed.push_back(std::int64_t(skip));
                frame += skip;
                witnessed = *next;
                at = next;
            }
        }
        if (!at) {
            result.fault =
                "audio the witness never held (or repeated, or out of order) at the "
                "capture's frame " +
                std::to_string(frame);
            return result;
        }
        if (first) {
            result.witnessedFrom = *at;
        } else {
            if (!quiet(witness, witnessed, *at)) {
                result.fault = "the witness holds " + std::to_string(*at - witnessed) +
                               " frames of audio that the capture lacks at its frame " +
                               std::to_string(frame);
                return result;
            }
            if (silence > 0 || *at > witnessed) {
                const std::int64_t added = std::int64_t(silence) - std::int64_t(*at - witnessed);
                // A pause whose edge fell inside a fragment: the capture places its silence at
                // the fragment's edge, and leaves out as much where the witness has it.
                if (!result.added.empty() && frame - lastAdded <= 2 * kFragment &&
                    (result.added.back() > 0) != (added > 0))
                    result.added.back() += added;
                else
                    result.added.push_back(added);
                lastAdded = frame;
            }
        }
        first = false;
        const auto same = std::mismatch(capture.begin() + std::ptrdiff_t(frame), capture.end(),
                                        witness.begin() + std::ptrdiff_t(*at), witness.end());
        const auto length = std::size_t(same.first - capture.begin()) - frame;
        result.matched += std::int64_t(length);
        frame += length;
        witnessed = *at + length;
        silence = 0;
        // A match that ends in silence on both sides goes on as silence.
        while (frame < capture.size() && witnessed < witness.size() && capture[frame] == 0.0f &&
               std::abs(witness[witnessed]) < 1e-6f) {
            ++frame;
            ++witnessed;
        }
        if (witnessed == witness.size()) break;  // the capture's end is past the witness's
    }
    // Silence the capture ends with (an application that quit) is silence in the witness too:
    // whatever audio the witness holds there the capture lost.
    if (result.fault.empty() && !first) {
        const std::size_t end = std::min(witness.size(), witnessed + silence);
        for (std::size_t at = witnessed; at < end; ++at)
            if (std::abs(witness[at]) >= 1e-6f)
                result.lostAtTheEnd = std::int64_t(at + 1 - witnessed);
    }
    return result;
}

}  // namespace sorvanel::testing
