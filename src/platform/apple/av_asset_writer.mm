#include "platform/apple/av_asset_writer.h"

#include <CoreMedia/CoreMedia.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/apple/apple_native.h"
#include "platform/apple/audio_timeline.h"
#include "platform/apple/foundation_bridge.h"

namespace sorvanel {
namespace {

// How far a buffer's stamp may depart from where the written audio ends and still follow on.
// ScreenCaptureKit stamps on a host clock while the frames come at the audio device's rate; the
// two drift apart by tens of parts per million, a few milliseconds over the longest take. A
// buffer left out (10 ms of audio or more) departs further.
constexpr double kFollowOnSeconds = 0.005;
// Silence reaches the encoder a second at a time at most.
constexpr std::int64_t kSilenceChunkSeconds = 1;
// How long finishing waits for the input to take the silence still owed before the session's
// end, and how often it looks; past that the file ends with its audio.
constexpr std::chrono::seconds kPaddingWait{5};
constexpr std::chrono::milliseconds kPaddingPoll{10};

constexpr const char* kFinishingQueueLabel = "com.sorvanel.audio.finishing";

AVFileType fileTypeFor(FileType fileType) {
    switch (fileType) {
        case FileType::appleM4A:
            return AVFileTypeAppleM4A;
    }
    throw toolError(kUnexpectedErrorCode, @"This system writes no such file type.");
}

AVMediaType mediaTypeFor(MediaType mediaType) {
    switch (mediaType) {
        case MediaType::audio:
            return AVMediaTypeAudio;
    }
    throw toolError(kUnexpectedErrorCode, @"This system writes no such media type.");
}

// Exactly four entries: the format as an unsigned 32-bit number, the rest as signed 64-bit ones.
NSDictionary<NSString*, id>* outputSettingsFor(const AudioOutputSettings& settings) {
    return @{
        AVFormatIDKey : [NSNumber numberWithUnsignedInt:settings.formatID],
        AVSampleRateKey : [NSNumber numberWithLongLong:settings.sampleRate],
        AVNumberOfChannelsKey : [NSNumber numberWithLongLong:settings.numberOfChannels],
        AVEncoderBitRateKey : [NSNumber numberWithLongLong:settings.encoderBitRate],
    };
}

// A CoreMedia call that failed, in the platform's own domain for its status.
Error coreMediaError(OSStatus status) {
    NSString* text = [NSString
        stringWithFormat:@"The captured audio could not be copied for the file (OSStatus %d).",
                         static_cast<int>(status)];
    return errorFrom([NSError errorWithDomain:NSOSStatusErrorDomain
                                         code:status
                                     userInfo:@{NSLocalizedDescriptionKey : text}]);
}

void check(OSStatus status) {
    if (status != noErr) throw coreMediaError(status);
}

// A Core Foundation object held here: one reference, released with the holder.
template <class Ref>
class Owned {
  public:
    Owned() = default;
    ~Owned() { reset(); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            ref_ = std::exchange(other.ref_, nullptr);
        }
        return *this;
    }

    // A reference the caller keeps too: CFRetain.
    static Owned retaining(Ref ref) {
        Owned owned;
        if (ref) owned.ref_ = static_cast<Ref>(CFRetain(ref));
        return owned;
    }

    Ref get() const { return ref_; }
    // For a call that hands back a reference of its own (the Create and Copy rule).
    Ref* out() {
        reset();
        return &ref_;
    }
    void reset() {
        // CFRelease: drops this holder's reference.
        if (ref_) CFRelease(ref_);
        ref_ = nullptr;
    }

  private:
    Ref ref_ = nullptr;
};

// An AudioBufferList of `count` buffers, which C declares with room for one.
class BufferList {
  public:
    explicit BufferList(UInt32 count) : BufferList(bytesFor(count), 0) {
        get()->mNumberBuffers = count;
    }
    // Room for a list that takes `bytes`.
    BufferList(std::size_t bytes, int)
        : storage_(new std::max_align_t[(bytes + sizeof(std::max_align_t) - 1) /
                                        sizeof(std::max_align_t)]()) {}

    static std::size_t bytesFor(UInt32 count) {
        return offsetof(AudioBufferList, mBuffers) +
               std::max<UInt32>(count, 1) * sizeof(AudioBuffer);
    }
    AudioBufferList* get() const { return reinterpret_cast<AudioBufferList*>(storage_.get()); }

  private:
    std::unique_ptr<std::max_align_t[]> storage_;
};

// The audio data of a sample buffer, lent: one plane for interleaved audio, one per channel
// otherwise, each contiguous, valid while this view lives.
class PcmData {
  public:
    explicit PcmData(CMSampleBufferRef buffer) : list_(listBytes(buffer), 0) {
        // CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer: fills the list with pointers
        // into a block buffer that it retains for us, copying the data there only when it was
        // not contiguous. Needs the data ready, which the sink checked.
        check(CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
            buffer, nullptr, list_.get(), listBytes(buffer), kCFAllocatorDefault,
            kCFAllocatorDefault, 0, block_.out()));
    }
    const AudioBufferList& list() const { return *list_.get(); }

  private:
    static std::size_t listBytes(CMSampleBufferRef buffer) {
        // The same call without a list: only the size the list needs.
        std::size_t bytes = 0;
        check(CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
            buffer, &bytes, nullptr, 0, nullptr, nullptr, 0, nullptr));
        return bytes;
    }

    BufferList list_;
    Owned<CMBlockBufferRef> block_;
};

// What a sample holds, for the formats whose samples can be non-finite.
enum class FloatKind { none, float32, float64 };

FloatKind floatKindOf(const AudioStreamBasicDescription& format) {
    if (!(format.mFormatFlags & kAudioFormatFlagIsFloat)) return FloatKind::none;
    if (format.mBitsPerChannel == 32) return FloatKind::float32;
    if (format.mBitsPerChannel == 64) return FloatKind::float64;
    return FloatKind::none;
}

template <class Sample>
bool holdsNonFinite(const void* data, std::size_t bytes) {
    const auto* samples = static_cast<const Sample*>(data);
    for (std::size_t i = 0, n = bytes / sizeof(Sample); i < n; ++i)
        if (!std::isfinite(samples[i])) return true;
    return false;
}

template <class Sample>
void zeroNonFinite(void* data, std::size_t bytes) {
    auto* samples = static_cast<Sample*>(data);
    for (std::size_t i = 0, n = bytes / sizeof(Sample); i < n; ++i)
        if (!std::isfinite(samples[i])) samples[i] = 0;
}

// The hot path: a scan, and no copy unless a sample is NaN or infinite.
bool holdsNonFinite(FloatKind kind, const AudioBufferList& list) {
    for (UInt32 i = 0; i < list.mNumberBuffers; ++i) {
        const AudioBuffer& plane = list.mBuffers[i];
        if (kind == FloatKind::float32 && holdsNonFinite<float>(plane.mData, plane.mDataByteSize))
            return true;
        if (kind == FloatKind::float64 && holdsNonFinite<double>(plane.mData, plane.mDataByteSize))
            return true;
    }
    return false;
}

// A new sample buffer of `frames` frames of `format`, stamped `at`, holding a copy of `data`.
Owned<CMSampleBufferRef> makeSampleBuffer(CMFormatDescriptionRef format, CMItemCount frames,
                                          CMTime at, const AudioBufferList& data) {
    Owned<CMSampleBufferRef> buffer;
    // CMAudioSampleBufferCreateWithPacketDescriptions: a sample buffer of `frames` frames, the
    // first at `at`, with no data yet; linear PCM needs no packet descriptions.
    check(CMAudioSampleBufferCreateWithPacketDescriptions(kCFAllocatorDefault, nullptr, false,
                                                          nullptr, nullptr, format, frames, at,
                                                          nullptr, buffer.out()));
    // CMSampleBufferSetDataBufferFromAudioBufferList: copies the list's data into a new block
    // buffer and makes it the sample buffer's; fails when the list does not hold `frames`.
    check(CMSampleBufferSetDataBufferFromAudioBufferList(buffer.get(), kCFAllocatorDefault,
                                                         kCFAllocatorDefault, 0, &data));
    // CMSampleBufferSetDataReady: an append takes only a buffer whose data is ready.
    if (!CMSampleBufferDataIsReady(buffer.get())) check(CMSampleBufferSetDataReady(buffer.get()));
    return buffer;
}

// `frames` frames of silence in `format`: zero bytes are 0 in floats and in signed integers,
// which is what linear PCM from ScreenCaptureKit holds.
Owned<CMSampleBufferRef> makeSilence(CMFormatDescriptionRef format,
                                     const AudioStreamBasicDescription& description,
                                     std::int64_t frames, CMTime at) {
    const bool planar = description.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    const UInt32 planes = planar ? description.mChannelsPerFrame : 1;
    const auto bytes = static_cast<UInt32>(frames * description.mBytesPerFrame);
    const std::vector<std::byte> zeros(bytes);
    BufferList list(planes);
    for (UInt32 i = 0; i < planes; ++i)
        list.get()->mBuffers[i] = {planar ? 1 : description.mChannelsPerFrame, bytes,
                                   const_cast<std::byte*>(zeros.data())};  // only read
    return makeSampleBuffer(format, frames, at, *list.get());
}

// Frames [skip, skip + keep) of `data` as a new buffer stamped `at`, their non-finite samples
// written as 0 when `kind` says they may hold some.
Owned<CMSampleBufferRef> copyFrames(CMFormatDescriptionRef format,
                                    const AudioStreamBasicDescription& description,
                                    const AudioBufferList& data, std::int64_t skip,
                                    std::int64_t keep, CMTime at, FloatKind kind) {
    const std::size_t from = static_cast<std::size_t>(skip) * description.mBytesPerFrame;
    const std::size_t bytes = static_cast<std::size_t>(keep) * description.mBytesPerFrame;
    std::vector<std::vector<std::byte>> copies(data.mNumberBuffers);
    BufferList list(data.mNumberBuffers);
    for (UInt32 i = 0; i < data.mNumberBuffers; ++i) {
        const AudioBuffer& plane = data.mBuffers[i];
        if (from + bytes > plane.mDataByteSize)
            throw toolError(kUnexpectedErrorCode,
                            @"A captured buffer holds fewer frames than it says.");
        const auto* start = static_cast<const std::byte*>(plane.mData) + from;
        copies[i].assign(start, start + bytes);
        if (kind == FloatKind::float32) zeroNonFinite<float>(copies[i].data(), bytes);
        if (kind == FloatKind::float64) zeroNonFinite<double>(copies[i].data(), bytes);
        list.get()->mBuffers[i] = {plane.mNumberChannels, static_cast<UInt32>(bytes),
                                   copies[i].data()};
    }
    return makeSampleBuffer(format, keep, at, *list.get());
}

// The same samples, stamped `at`, each 1/`rate` long.
Owned<CMSampleBufferRef> restamped(CMSampleBufferRef buffer, CMTime at, std::int32_t rate) {
    const CMSampleTimingInfo timing{CMTimeMake(1, rate), at, kCMTimeInvalid};
    Owned<CMSampleBufferRef> copy;
    // CMSampleBufferCreateCopyWithNewTiming: a shallow copy (the data and format retained, not
    // copied) with one timing entry that holds for every sample.
    check(
        CMSampleBufferCreateCopyWithNewTiming(kCFAllocatorDefault, buffer, 1, &timing, copy.out()));
    return copy;
}

void callHandler(const std::function<void()>& handler) {
    try {
        handler();
    } catch (...) {
        // The handler only posts to the waiter; nothing may unwind into the system's queues.
    }
}

}  // namespace

// The file's timeline as written, shared by the writer and its input. Appends come from the
// capture queue, the session's start and end from the sink, finishing from a queue of its own:
// every member is read and written under the mutex.
class WrittenAudio : public std::enable_shared_from_this<WrittenAudio> {
  public:
    explicit WrittenAudio(AVAssetWriter* writer) : writer_(writer) {}

    void attach(AVAssetWriterInput* input) {
        std::lock_guard lock(mutex_);
        input_ = input;
    }

    void startSession(CMTime start) {
        std::lock_guard lock(mutex_);
        sessionStart_ = start;
    }

    void endSession(CMTime end) {
        std::lock_guard lock(mutex_);
        // AVAssetWriter raises for an end without a start; the seam's rule says the same.
        if (!sessionStart_)
            throw toolError(kUnexpectedErrorCode, @"The writer's session ended before it started.");
        if (sessionEnd_ || finishing_) return;
        sessionEnd_ = end;
        if (timeline_) endTimeline();
    }

    bool append(CMSampleBufferRef buffer) {
        std::lock_guard lock(mutex_);
        try {
            return withoutObjCExceptions([&] { return place(buffer); });
        } catch (...) {
            if (!failure_) failure_ = errorFrom(std::current_exception());
            return false;
        }
    }

    std::optional<Error> failure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }

    // Pads the file up to the session's end, then marks the input finished, ends the session
    // and finishes writing; `handler` runs once, on another thread than the caller's.
    void finish(std::function<void()> handler) {
        {
            std::lock_guard lock(mutex_);
            finishing_ = true;
            // dispatch_queue_create: a serial queue of its own, released with the last job.
            if (!finishingQueue_)
                finishingQueue_ =
                    dispatch_queue_create(kFinishingQueueLabel, DISPATCH_QUEUE_SERIAL);
        }
        const auto deadline = std::chrono::steady_clock::now() + kPaddingWait;
        schedule(std::move(handler), deadline, DISPATCH_TIME_NOW);
    }

  private:
    void schedule(std::function<void()> handler, std::chrono::steady_clock::time_point deadline,
                  dispatch_time_t when) {
        auto self = shared_from_this();
        // dispatch_after: runs the block once on the queue, at `when` or a little later; the
        // block keeps this state alive until then.
        dispatch_after(when, finishingQueue_, ^{
          self->finishStep(handler, deadline);
        });
    }

    // What finishing does after a step: look again soon for an input that took no more silence
    // yet, answer at once (the writer failed, and its error says why), or nothing more, since
    // AVAssetWriter answers when the file is complete.
    enum class Next { wait, answer, handedOver };

    void finishStep(const std::function<void()>& handler,
                    std::chrono::steady_clock::time_point deadline) {
        Next next = Next::answer;
        {
            std::lock_guard lock(mutex_);
            try {
                next = withoutObjCExceptions([&] { return completeFile(handler, deadline); });
            } catch (...) {
                if (!failure_) failure_ = errorFrom(std::current_exception());
                next = Next::answer;
            }
        }
        switch (next) {
            case Next::wait:
                schedule(handler, deadline,
                         dispatch_time(DISPATCH_TIME_NOW,
                                       std::chrono::nanoseconds(kPaddingPoll).count()));
                return;
            case Next::answer:
                callHandler(handler);
                return;
            case Next::handedOver:
                return;
        }
    }

    // Under the mutex.
    Next completeFile(const std::function<void()>& handler,
                      std::chrono::steady_clock::time_point deadline) {
        // status: a writer that failed on its own since the sink looked raises when marked or
        // finished; its error tells why.
        if (writer_.status != AVAssetWriterStatusWriting) return Next::answer;
        if (timeline_ && format_.get() && timeline_->silenceBeforeEnd() > 0) {
            if (!appendSilence(format_.get(), timeline_->silenceBeforeEnd())) return Next::answer;
            if (timeline_->silenceBeforeEnd() > 0 && std::chrono::steady_clock::now() < deadline)
                return Next::wait;
        }
        // markAsFinished: no more buffers for this input; raises unless the writer is writing,
        // which it was just now.
        [input_ markAsFinished];
        // endSessionAtSourceTime: the file's timeline ends there, after the session started and
        // before finishing, as now; what was appended past it stays out of the playback.
        if (sessionEnd_) [writer_ endSessionAtSourceTime:sessionEndTime()];
        // finishWritingWithCompletionHandler: returns at once; completes and closes the file,
        // then calls the handler once on a thread of the writer's; `error` then tells whether it
        // worked.
        const std::function<void()> answer = handler;
        [writer_ finishWritingWithCompletionHandler:^{
          callHandler(answer);
        }];
        return Next::handedOver;
    }

    // Under the mutex, with the session started: places one captured buffer on the timeline.
    bool place(CMSampleBufferRef buffer) {
        // CMSampleBufferGetFormatDescription, CMAudioFormatDescriptionGetStreamBasicDescription:
        // the buffer's format, and for audio its description, both owned by the buffer.
        CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(buffer);
        const AudioStreamBasicDescription* description =
            format ? CMAudioFormatDescriptionGetStreamBasicDescription(format) : nullptr;
        // Audio whose frames cannot be counted is the writer's to take or refuse as it is.
        if (!sessionStart_ || !description || description->mFormatID != kAudioFormatLinearPCM ||
            description->mBytesPerFrame == 0 || !(description->mSampleRate >= 1))
            return [input_ appendSampleBuffer:buffer];
        const auto rate = static_cast<std::int32_t>(std::lround(description->mSampleRate));
        if (!timeline_) {
            rate_ = rate;
            timeline_.emplace(std::llround(kFollowOnSeconds * rate));
            if (sessionEnd_) endTimeline();
        } else if (rate != rate_) {
            // The timeline counts frames of one rate; ScreenCaptureKit delivers the rate the
            // stream was made with.
            throw toolError(kUnexpectedErrorCode,
                            @"The captured audio changed its sample rate during the take.");
        }

        // CMSampleBufferGetNumSamples: frames, for linear PCM.
        // CMSampleBufferGetPresentationTimeStamp: the first frame's stamp, kCMTimeInvalid when it
        // has none (it then follows on).
        const CMItemCount frames = CMSampleBufferGetNumSamples(buffer);
        const auto placement =
            timeline_->place(framesAt(CMSampleBufferGetPresentationTimeStamp(buffer)), frames);
        if (placement.silence > 0) {
            const std::int64_t before = timeline_->written();
            if (!appendSilence(format_.get() ? format_.get() : format, placement.silence))
                return false;
            // The input stopped taking media: this buffer is left out, and its stretch is a gap
            // that the next buffer's silence, or the session's end, fills.
            if (timeline_->written() - before < placement.silence) return true;
        }
        // readyForMoreMediaData: an append is taken only while it is YES.
        if (placement.keep == 0 || !input_.readyForMoreMediaData) return true;

        const PcmData data(buffer);
        const FloatKind kind = floatKindOf(*description);
        const bool nonFinite = kind != FloatKind::none && holdsNonFinite(kind, data.list());
        const CMTime at = timeAt(timeline_->written());
        const Owned<CMSampleBufferRef> placed =
            placement.skip > 0 || placement.keep < frames || nonFinite
                ? copyFrames(format, *description, data.list(), placement.skip, placement.keep, at,
                             nonFinite ? kind : FloatKind::none)
                : restamped(buffer, at, rate_);
        // appendSampleBuffer: the input retains the buffer; NO on failure, with the reason in
        // the writer's error.
        if (![input_ appendSampleBuffer:placed.get()]) return false;
        timeline_->wrote(placement.keep);
        format_ = Owned<CMFormatDescriptionRef>::retaining(format);
        return true;
    }

    // Under the mutex: up to `frames` frames of silence in `format`, while the input takes them.
    // False when an append failed (the writer's error says why).
    bool appendSilence(CMFormatDescriptionRef format, std::int64_t frames) {
        const AudioStreamBasicDescription* description =
            CMAudioFormatDescriptionGetStreamBasicDescription(format);
        if (!description) return true;
        while (frames > 0 && input_.readyForMoreMediaData) {
            const std::int64_t chunk = std::min<std::int64_t>(frames, kSilenceChunkSeconds * rate_);
            const auto silence =
                makeSilence(format, *description, chunk, timeAt(timeline_->written()));
            if (![input_ appendSampleBuffer:silence.get()]) return false;
            timeline_->wrote(chunk);
            frames -= chunk;
        }
        return true;
    }

    void endTimeline() {
        if (const auto end = framesAt(*sessionEnd_)) timeline_->endAt(*end);
    }

    // Frames from the session's start to `time`, to the nearest; none for a time that is not a
    // point on the timeline. CMTimeSubtract and CMTimeConvertScale: exact, then rounded once.
    std::optional<std::int64_t> framesAt(CMTime time) const {
        if (!CMTIME_IS_NUMERIC(time)) return std::nullopt;
        const CMTime since = CMTimeConvertScale(CMTimeSubtract(time, *sessionStart_), rate_,
                                                kCMTimeRoundingMethod_RoundHalfAwayFromZero);
        if (!CMTIME_IS_NUMERIC(since)) return std::nullopt;
        return since.value;
    }

    // The stamp of the frame `frames` after the session's start, in the start's own timescale.
    CMTime timeAt(std::int64_t frames) const {
        const CMTime offset =
            CMTimeConvertScale(CMTimeMake(frames, rate_), sessionStart_->timescale,
                               kCMTimeRoundingMethod_RoundHalfAwayFromZero);
        return CMTimeAdd(*sessionStart_, offset);
    }

    // Where the session ends: on the frames' own grid once audio set the timeline's rate.
    CMTime sessionEndTime() const {
        if (timeline_ && timeline_->end()) return timeAt(*timeline_->end());
        return *sessionEnd_;
    }

    mutable std::mutex mutex_;
    AVAssetWriter* writer_;
    AVAssetWriterInput* input_ = nil;
    dispatch_queue_t finishingQueue_ = nil;
    std::optional<CMTime> sessionStart_;
    std::optional<CMTime> sessionEnd_;
    std::int32_t rate_ = 0;
    std::optional<AudioTimeline> timeline_;
    Owned<CMFormatDescriptionRef> format_;  // the last appended buffer's
    std::optional<Error> failure_;
    bool finishing_ = false;
};

void AppleAssetWriterInput::setExpectsMediaDataInRealTime(bool realTime) {
    // setExpectsMediaDataInRealTime: stores the flag; before writing starts, else it raises.
    withoutObjCExceptions([&] { [input_ setExpectsMediaDataInRealTime:realTime]; });
}

bool AppleAssetWriterInput::isReadyForMoreMediaData() const {
    // readyForMoreMediaData: whether an append now would be taken without waiting; NO for good
    // once the writer failed.
    return withoutObjCExceptions([&] { return static_cast<bool>(input_.readyForMoreMediaData); });
}

bool AppleAssetWriterInput::appendSampleBuffer(const SampleBuffer& buffer) {
    const NativeSampleBuffer* native = buffer.native();
    if (!native) throw toolError(kUnexpectedErrorCode, @"The sample buffer is not this system's.");
    // An input no writer took: appendSampleBuffer raises, which becomes the Error.
    if (!written_)
        return withoutObjCExceptions(
            [&] { return [input_ appendSampleBuffer:native->sampleBuffer()]; });
    return written_->append(native->sampleBuffer());
}

void AppleAssetWriterInput::markAsFinished() {
    // The writer marks its input finished when it finishes, after the silence it may still owe
    // before the session's end; an input no writer took raises, which becomes the Error.
    if (written_) return;
    withoutObjCExceptions([&] { [input_ markAsFinished]; });
}

AppleAssetWriter::AppleAssetWriter(AVAssetWriter* writer)
    : writer_(writer), written_(std::make_shared<WrittenAudio>(writer)) {}

void AppleAssetWriter::addInput(std::shared_ptr<AssetWriterInput> input) {
    auto* own = dynamic_cast<AppleAssetWriterInput*>(input.get());
    if (!own) throw toolError(kUnexpectedErrorCode, @"The writer input is not this system's.");
    // addInput: the writer retains the input. Raises when it cannot take it (asked without
    // canAddInput: first, as the sink does), which the exception guard turns into an Error.
    withoutObjCExceptions([&] { [writer_ addInput:own->input()]; });
    written_->attach(own->input());
    own->attach(written_);
}

bool AppleAssetWriter::startWriting() {
    // startWriting: creates the file (never over an existing one) and starts the encoder. NO on
    // failure, with the reason in `error`.
    return withoutObjCExceptions([&] { return [writer_ startWriting]; });
}

void AppleAssetWriter::startSessionAtSourceTime(MediaTime time) {
    // startSessionAtSourceTime: the file's timeline starts at this presentation time.
    withoutObjCExceptions([&] { [writer_ startSessionAtSourceTime:cmTimeFrom(time)]; });
    written_->startSession(cmTimeFrom(time));
}

void AppleAssetWriter::endSessionAtSourceTime(MediaTime time) {
    // Kept until finishing: AVAssetWriter takes no append after endSessionAtSourceTime:, and the
    // silence owed before the end is appended then.
    written_->endSession(cmTimeFrom(time));
}

void AppleAssetWriter::finishWriting(std::function<void()> completionHandler) {
    // A writer that failed on its own since the sink looked is not finished (it raises): the
    // handler runs on a global queue instead, with `error` telling why.
    const bool writing =
        withoutObjCExceptions([&] { return writer_.status == AVAssetWriterStatusWriting; });
    if (!writing) {
        dispatch_async(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), ^{
          callHandler(completionHandler);
        });
        return;
    }
    written_->finish(std::move(completionHandler));
}

std::optional<Error> AppleAssetWriter::error() const {
    // error: the writer's current error, nil unless its status is failed; else a failure of the
    // timeline's own (a copy CoreMedia could not make).
    NSError* error = withoutObjCExceptions([&] { return writer_.error; });
    if (error) return errorFrom(error);
    return written_->failure();
}

std::shared_ptr<AssetWriter> AppleAssetWriterFactory::makeWriter(const std::string& path,
                                                                 FileType fileType) {
    NSURL* url = fileURLFor(path);
    // initWithURL:fileType:error: a writer for the URL, not yet writing, or nil and the error.
    // Raises for a file type it does not know.
    const AVFileType type = fileTypeFor(fileType);
    NSError* error = nil;
    AVAssetWriter* writer = withoutObjCExceptions([&] {
        NSError* failure = nil;
        AVAssetWriter* made = [[AVAssetWriter alloc] initWithURL:url fileType:type error:&failure];
        error = failure;
        return made;
    });
    if (!writer) throw errorFrom(error);
    return std::make_shared<AppleAssetWriter>(writer);
}

std::shared_ptr<AssetWriterInput> AppleAssetWriterFactory::makeInput(
    MediaType mediaType, const AudioOutputSettings& settings) {
    // initWithMediaType:outputSettings: an input that encodes what it is given by the settings,
    // with no source-format hint. Raises for settings it cannot encode.
    AVAssetWriterInput* input = withoutObjCExceptions([&] {
        return [[AVAssetWriterInput alloc] initWithMediaType:mediaTypeFor(mediaType)
                                              outputSettings:outputSettingsFor(settings)];
    });
    return std::make_shared<AppleAssetWriterInput>(input);
}

}  // namespace sorvanel
