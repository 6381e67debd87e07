#pragma once

#import <AVFoundation/AVFoundation.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/asset_writer.h"

namespace sorvanel {

// What a writer and its input share: the file's timeline as written so far (defined in the .mm).
class WrittenAudio;

class AppleAssetWriterInput final : public AssetWriterInput {
  public:
    explicit AppleAssetWriterInput(AVAssetWriterInput* input) : input_(input) {}
    void setExpectsMediaDataInRealTime(bool realTime) override;
    bool isReadyForMoreMediaData() const override;
    bool appendSampleBuffer(const SampleBuffer& buffer) override;
    void markAsFinished() override;
    AVAssetWriterInput* input() const { return input_; }
    // The writer that took the input, and what they share from then on.
    void attach(std::shared_ptr<WrittenAudio> written) { written_ = std::move(written); }

  private:
    AVAssetWriterInput* input_;
    std::shared_ptr<WrittenAudio> written_;
};

// AVAssetWriter writes audio back to back, whatever the buffers' stamps say: this writer keeps
// the file on the capture's timeline itself. A stretch that no buffer covered becomes silence,
// what a buffer repeats is trimmed, the session's end trims what lies past it and pads what the
// capture left uncovered before it, and every buffer is stamped where it lands. A non-finite
// sample (a plug-in's NaN or infinity) is written as 0: what the system's encoder would make of
// one is nowhere said.
class AppleAssetWriter final : public AssetWriter {
  public:
    explicit AppleAssetWriter(AVAssetWriter* writer);
    void addInput(std::shared_ptr<AssetWriterInput> input) override;
    bool startWriting() override;
    void startSessionAtSourceTime(MediaTime time) override;
    void endSessionAtSourceTime(MediaTime time) override;
    void finishWriting(std::function<void()> completionHandler) override;
    std::optional<Error> error() const override;

  private:
    AVAssetWriter* writer_;
    std::shared_ptr<WrittenAudio> written_;
};

// AVFoundation's asset writer: AAC into an Apple M4A file, encoded by the system.
class AppleAssetWriterFactory final : public AssetWriterFactory {
  public:
    std::shared_ptr<AssetWriter> makeWriter(const std::string& path, FileType fileType) override;
    std::shared_ptr<AssetWriterInput> makeInput(MediaType mediaType,
                                                const AudioOutputSettings& settings) override;
};

}  // namespace sorvanel
