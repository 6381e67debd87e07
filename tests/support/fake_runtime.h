#pragma once

#include <atomic>
#include <functional>
#include <memory>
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
        auto timer = std::make_shared<Timer>(std::move(fire));
        {
            std::lock_guard lock(mutex_);
            timers_.push_back(timer);
        }
        asio_.scheduleAfter(duration, [timer] { timer->run(); });
    }

    // Every timer that has not fired yet fires now, on the main executor, as if the time they
    // wait for had passed. Any thread.
    void elapse() {
        std::lock_guard lock(mutex_);
        for (const auto& timer : timers_) asio::post(asio_.context(), [timer] { timer->run(); });
    }

    asio::io_context& context() { return asio_.context(); }

  private:
    struct Timer {
        explicit Timer(std::function<void()> f) : fire(std::move(f)) {}
        void run() {
            if (!fired.exchange(true)) fire();
        }
        std::function<void()> fire;
        std::atomic<bool> fired{false};
    };

    AsioRuntime asio_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Timer>> timers_;
};

}  // namespace sorvanel::testing
