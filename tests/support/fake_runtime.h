#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include <asio/post.hpp>

#include "platform/asio/asio_runtime.h"

namespace sorvanel::testing {

// The Asio runtime, with timers that a test can make run out at once: a wait's bound of half a
// minute passes when the test says so, not in real time.
class FakeRuntime final : public PlatformRuntime {
  public:
    asio::any_io_executor mainExecutor() override { return asio_.mainExecutor(); }
    std::exception_ptr serveMainExecutor() override { return asio_.serveMainExecutor(); }
    std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label) override {
        return asio_.makeSerialQueue(label);
    }
    std::unique_ptr<InterruptionWatch> watchInterruptions(
        std::function<void(int signal)> interrupted) override {
        return asio_.watchInterruptions(std::move(interrupted));
    }
    void scheduleAfter(std::chrono::nanoseconds duration, std::function<void()> fire) override {
        std::lock_guard lock(mutex_);
        timers_.push_back(fire);
        asio_.scheduleAfter(duration, std::move(fire));
    }

    // Every timer fires now, on the main executor, as if the time it waits for had passed; one
    // that fired already answers a wait that is over, which changes nothing. Any thread.
    void elapse() {
        std::lock_guard lock(mutex_);
        for (const auto& fire : timers_) asio::post(asio_.context(), fire);
    }

    asio::io_context& context() { return asio_.context(); }

  private:
    AsioRuntime asio_;
    std::mutex mutex_;
    std::vector<std::function<void()>> timers_;
};

}  // namespace sorvanel::testing
