// The asset writer's contract, as the sink relies on it, run against every writer that builds
// here: the strict double, and on Linux the FFmpeg writer. A writer that behaves otherwise than
// the others would hide a fault of the core on the platform that has it.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "capture/fake_writer.h"
#include "contract/implementation_name.h"
#include "support/fake_sample_buffer.h"
#include "support/temp_folder.h"
#include "support/violation.h"

#ifndef __APPLE__
#include "platform/ffmpeg/ffmpeg_asset_writer.h"
#include "platform/ffmpeg/ffmpeg_audio_file.h"
#include "platform/ffmpeg/ffmpeg_common.h"
#include "platform/linux/pcm_sample_buffer.h"
#endif

namespace sorvanel {
namespace {

namespace fs = std::filesystem;

const Error kFileExists("NSCocoaErrorDomain", 516, "The file already exists.");

AudioOutputSettings aacSettings() {
    return {kAudioFormatMPEG4AAC, 48000, 2, 192000};
}

// The file each implementation writes, in a folder of the test's own.
class Folder {
  public:
    fs::path file() const { return folder_.path() / "take.m4a"; }

  private:
    testing::TempFolder folder_;
};

// A stretch of the file as the writer must leave it: the tone, or silence.
struct Stretch {
    std::size_t frames;
    bool tone;  // 0.5 of full scale: -9.03 dBFS
};

// How each implementation is made, fed, made to fail the start the same way (something appears
// at the path after the writer was made), and how its file is checked.
struct StrictDouble {
    static constexpr const char* kName = "StrictDouble";
    testing::FakeWriters writers;
    AssetWriterFactory& factory() { return writers; }
    std::unique_ptr<SampleBuffer> buffer(std::int64_t frame, std::uint32_t = 960,
                                         std::int64_t = 0) {
        return std::make_unique<testing::FakeSampleBuffer>(frame);
    }
    void occupy(const fs::path&) { writers.writer->startAnswers = {{false, kFileExists}}; }
    // It writes no file: that every call was one AVAssetWriter takes is all it can tell.
    void expectFile(const fs::path&, const std::vector<Stretch>&) {}
};

#ifndef __APPLE__
// A tone that goes on across buffers, by its frame on the capture's timeline.
float tone(std::int64_t frame) {
    return static_cast<float>(0.5 *
                              std::sin(2 * M_PI * 1000.0 * static_cast<double>(frame) / 48000));
}

struct Ffmpeg {
    static constexpr const char* kName = "Ffmpeg";
    Ffmpeg() { silenceFfmpegLogging(); }
    FfmpegAssetWriterFactory writers;
    AssetWriterFactory& factory() { return writers; }
    // The tone at its frames, but for the first `repeated` ones, which repeat a stretch already
    // written and are loud, so that a mix of them would show.
    std::unique_ptr<SampleBuffer> buffer(std::int64_t frame, std::uint32_t frames = 960,
                                         std::int64_t repeated = 0) {
        auto made = std::make_unique<PcmSampleBuffer>(MediaTime{frame, 48000}, 48000, 2, frames);
        for (std::uint32_t channel = 0; channel < 2; ++channel)
            for (std::uint32_t i = 0; i < frames; ++i)
                made->mutableChannelData(channel)[i] = i < repeated ? 1.0f : tone(frame + i);
        return made;
    }
    void occupy(const fs::path& file) { std::ofstream(file) << "kept"; }
    // Decoded, the file is exactly as long as the stretches, and each one's inside (away from
    // the encoder's spread at its edges) is the tone at its level, or silence.
    void expectFile(const fs::path& file, const std::vector<Stretch>& stretches) {
        FfmpegAudioFileReader reader;
        auto decoded = reader.openForReading(file.string());
        ASSERT_TRUE(decoded->makeReadBuffer(4096));
        std::vector<float> left;
        while (decoded->framePosition() < decoded->length()) {
            const PcmBufferView view = decoded->readIntoBuffer();
            left.insert(left.end(), view.floatChannelData[0],
                        view.floatChannelData[0] + view.frameLength);
        }
        std::size_t from = 0;
        for (const Stretch& stretch : stretches) {
            double sum = 0;
            for (std::size_t i = from + 1200; i < from + stretch.frames - 1200; ++i)
                sum += static_cast<double>(left.at(i)) * left.at(i);
            const double db = 10 * std::log10(sum / static_cast<double>(stretch.frames - 2400));
            EXPECT_TRUE(stretch.tone ? std::abs(db + 9.03) < 0.3 : db < -60)
                << db << " at " << from;
            from += stretch.frames;
        }
        EXPECT_EQ(left.size(), from);
    }
};
using Writers = ::testing::Types<StrictDouble, Ffmpeg>;
#else
using Writers = ::testing::Types<StrictDouble>;
#endif

template <class Implementation>
class WriterContract : public ::testing::Test {
  protected:
    Folder folder;
    Implementation implementation;
    std::shared_ptr<AssetWriter> writer;
    std::shared_ptr<AssetWriterInput> input;

    void make() {
        writer = implementation.factory().makeWriter(folder.file().string(), FileType::appleM4A);
        input = implementation.factory().makeInput(MediaType::audio, aacSettings());
        input->setExpectsMediaDataInRealTime(true);
        writer->addInput(input);
    }
};

TYPED_TEST_SUITE(WriterContract, Writers, testing::ImplementationName);

TYPED_TEST(WriterContract, WritesAndFinishesOnceOnAnotherThreadWithoutAnError) {
    this->make();
    EXPECT_EQ(this->writer->error(), std::nullopt);
    ASSERT_TRUE(this->writer->startWriting());
    this->writer->startSessionAtSourceTime({0, 48000});
    for (std::int64_t frame = 0; frame < 9600; frame += 960) {
        if (!this->input->isReadyForMoreMediaData()) continue;
        ASSERT_TRUE(this->input->appendSampleBuffer(*this->implementation.buffer(frame)));
    }
    EXPECT_EQ(this->writer->error(), std::nullopt);
    this->input->markAsFinished();
    std::promise<std::thread::id> finished;
    this->writer->finishWriting([&] { finished.set_value(std::this_thread::get_id()); });
    EXPECT_NE(finished.get_future().get(), std::this_thread::get_id());
    EXPECT_EQ(this->writer->error(), std::nullopt);
}

TYPED_TEST(WriterContract, StartThatFailsSaysNoAndItsErrorStays) {
    this->make();
    this->implementation.occupy(this->folder.file());
    EXPECT_FALSE(this->writer->startWriting());
    const std::optional<Error> error = this->writer->error();
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->description().empty());
    EXPECT_EQ(this->writer->error(), error) << "a failed writer's error stays";
    EXPECT_FALSE(this->input->isReadyForMoreMediaData());
}

// The file's timeline is the buffers' presentation times, from the session's start to its end,
// whatever the writer: what no buffer covered is silence, what a buffer repeats is trimmed, and
// the session's end trims what lies past it and pads up to it.
struct Piece {
    std::int64_t at;  // frames after the session's start
    std::uint32_t frames;
    std::int64_t repeated = 0;  // of them, what repeats a stretch already written
};
struct Timeline {
    const char* rule;
    std::vector<Piece> pieces;
    std::optional<std::int64_t> end;  // the session's, after its start
    std::vector<Stretch> file;
};

TYPED_TEST(WriterContract, TheFileKeepsTheTimelineOfThePresentationTimes) {
    const std::vector<Timeline> rules = {
        {"a gap is silence",
         {{0, 1}, {1, 7}, {8, 333}, {341, 4800}, {5141, 2047}, {31188, 4800}},
         {},
         {{7188, true}, {24000, false}, {4800, true}}},
        {"an overlap is trimmed", {{0, 4800}, {4100, 3000, 700}}, {}, {{7100, true}}},
        {"the session's end trims what lies past it",
         {{0, 3840}, {3840, 3840}, {7680, 3840}},
         9000,
         {{9000, true}}},
        {"the session's end pads up to it", {{0, 4800}}, 14400, {{4800, true}, {9600, false}}},
    };
    constexpr std::int64_t kStart = 96000;  // the session need not start at zero
    for (const Timeline& timeline : rules) {
        SCOPED_TRACE(timeline.rule);
        TypeParam fresh;  // a writer of its own for each rule
        const fs::path file = this->folder.file().replace_filename(
            "rule-" + std::to_string(&timeline - rules.data()) + ".m4a");
        auto rowWriter = fresh.factory().makeWriter(file.string(), FileType::appleM4A);
        auto rowInput = fresh.factory().makeInput(MediaType::audio, aacSettings());
        rowInput->setExpectsMediaDataInRealTime(true);
        rowWriter->addInput(rowInput);
        ASSERT_TRUE(rowWriter->startWriting());
        rowWriter->startSessionAtSourceTime({kStart, 48000});
        for (const Piece& piece : timeline.pieces) {
            ASSERT_TRUE(rowInput->isReadyForMoreMediaData());
            ASSERT_TRUE(rowInput->appendSampleBuffer(
                *fresh.buffer(kStart + piece.at, piece.frames, piece.repeated)));
        }
        if (timeline.end) rowWriter->endSessionAtSourceTime({kStart + *timeline.end, 48000});
        rowInput->markAsFinished();
        std::promise<void> finished;
        rowWriter->finishWriting([&] { finished.set_value(); });
        finished.get_future().wait();
        ASSERT_EQ(rowWriter->error(), std::nullopt);
        fresh.expectFile(file, timeline.file);
    }
}

}  // namespace
}  // namespace sorvanel
