#include "platform/pulse/pulse_content.h"

#include <gtest/gtest.h>

namespace sorvanel {
namespace {

// libpulse passes a string the server left out as a null pointer. A buggy or hostile server's
// reply must end in a line, never in a crash.
TEST(PulseContent, ASinkWithoutANameIsNoDisplay) {
    pa_sink_info sink{};
    sink.index = 3;
    EXPECT_EQ(displayOf(sink), nullptr);
    sink.name = "speakers";
    ASSERT_NE(displayOf(sink), nullptr);
    EXPECT_EQ(displayOf(sink)->name(), "speakers");
}

TEST(PulseContent, AClientWithoutPropertiesHasNoIdentifier) {
    pa_client_info client{};
    client.index = 7;
    const auto application = applicationOf(client);
    EXPECT_EQ(application->clientIndex(), 7u);
    EXPECT_EQ(application->bundleIdentifier(), std::nullopt);
}

}  // namespace
}  // namespace sorvanel
