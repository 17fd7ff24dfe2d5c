// A running capture's report of why it is silent, as drel_last_error shows
// it: the rule for when it is written and kept, and a reader racing the
// capture thread never sees one report's call with another's status.
#include "interface/error_text.h"
#include "interface/running_fault.h"
#include "support/handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace drel::test {
namespace {

constexpr const char *kOpen = "IAudioClient::Initialize";
constexpr const char *kFind = "IMMDeviceEnumerator::GetDefaultAudioEndpoint";

// Steps on one handle, each followed by what drel_last_error says; the
// capture thread's reports and the owner's own messages interleave.
TEST(RunningFault, WrittenWhenReadKeptAfterItEndsNeverOverANewerMessage) {
    enum class Do { Report, End, OwnMessage, Nothing };
    struct Step {
        const char *what;
        Do action;
        const char *call;
        OSStatus status;
        bool read; // drel_last_error runs after this step
        const char *want;
    } steps[] = {
        {"a fresh handle", Do::Nothing, nullptr, 0, true, ""},
        {"a capture that ends a fault it never had", Do::End, nullptr, 0, true, ""},
        {"a fault", Do::Report, kOpen, -2004287478, true,
         "IAudioClient::Initialize failed (OSStatus=-2004287478)"},
        {"its end keeps the text", Do::End, nullptr, 0, true,
         "IAudioClient::Initialize failed (OSStatus=-2004287478)"},
        {"a fault unread", Do::Report, kFind, -2147023728, false, nullptr},
        {"ended before the owner looked: still written", Do::End, nullptr, 0, true,
         "IMMDeviceEnumerator::GetDefaultAudioEndpoint failed (OSStatus=-2147023728)"},
        {"a fault unread", Do::Report, kOpen, -2004287480, false, nullptr},
        {"another cause replaces it before the look", Do::Report, kFind, -2004287472, true,
         "IMMDeviceEnumerator::GetDefaultAudioEndpoint failed (OSStatus=-2004287472)"},
        {"the owner's own message is newer", Do::OwnMessage, nullptr, 0, true, "start failed"},
        {"the fault under way, repeated", Do::Report, kFind, -2004287472, true, "start failed"},
        {"the same call, another status", Do::Report, kFind, -2004287484, true,
         "IMMDeviceEnumerator::GetDefaultAudioEndpoint failed (OSStatus=-2004287484)"},
        {"the owner's message again", Do::OwnMessage, nullptr, 0, true, "start failed"},
        {"the fault ends", Do::End, nullptr, 0, true, "start failed"},
        {"and comes back: written again", Do::Report, kFind, -2004287484, true,
         "IMMDeviceEnumerator::GetDefaultAudioEndpoint failed (OSStatus=-2004287484)"},
    };
    const Handle h = make_handle();
    for (const Step &step : steps) {
        switch (step.action) {
        case Do::Report: report_running_fault(h.get(), step.call, step.status); break;
        case Do::End: report_running_fault(h.get(), nullptr, 0); break;
        case Do::OwnMessage: set_error(h.get(), "start failed"); break;
        case Do::Nothing: break;
        }
        if (step.read) {
            EXPECT_STREQ(drel_last_error(h.get()), step.want) << step.what;
        }
    }
}

// The capture thread reports causes as fast as it can while the owner
// reads: every text read is one whole report (under TSan: no data race).
TEST(RunningFault, AReaderRacingTheCaptureThreadSeesWholeReports) {
    constexpr int kWanted = 2000; // texts the reader sees before the capture thread stops
    const Handle h = make_handle();
    std::atomic<bool> enough{false}, done{false};
    std::thread capture([&] {
        for (int i = 0; !enough.load(); ++i) {
            // Alternating causes, and ends between them, so each is new.
            report_running_fault(h.get(), i % 2 == 0 ? kOpen : kFind, i % 2 == 0 ? 1 : 2);
            if (i % 3 == 0) {
                report_running_fault(h.get(), nullptr, 0);
            }
        }
        report_running_fault(h.get(), kOpen, 3);
        done.store(true);
    });
    const std::string open_text = "IAudioClient::Initialize failed (OSStatus=1)";
    const std::string find_text =
        "IMMDeviceEnumerator::GetDefaultAudioEndpoint failed (OSStatus=2)";
    const std::string last_text = "IAudioClient::Initialize failed (OSStatus=3)";
    int texts = 0;
    std::string before;
    while (!done.load()) {
        const std::string text = drel_last_error(h.get());
        if (text != before && !text.empty()) {
            ++texts;
            EXPECT_TRUE(text == open_text || text == find_text || text == last_text) << text;
            before = text;
        }
        if (texts >= kWanted) {
            enough.store(true);
        }
    }
    capture.join();
    EXPECT_EQ(drel_last_error(h.get()), last_text); // once the capture thread is done
}

} // namespace
} // namespace drel::test
