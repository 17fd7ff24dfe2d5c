// The two error texts: formatting, bounds, and which text a call returns.
#include "interface/error_text.h"
#include "support/handle.h"

#include <gtest/gtest.h>

#include <string>

namespace drel::test {
namespace {

// Checks the text kept on each handle and the global one for failed creates, writing them with
// set_error and set_create_error and reading both through drel_last_error, where a null handle
// selects the global text. That global text outlives a test, so the fixture empties it before and
// after each one; handles are made fresh inside the tests.
class ErrorText : public ::testing::Test {
  protected:
    void SetUp() override { g_last_create_error[0] = '\0'; }
    void TearDown() override { g_last_create_error[0] = '\0'; }
};

TEST_F(ErrorText, StatusesAreSignedDecimal) {
    auto h = make_handle();
    // The first status has four printable bytes but must still come out as a number, and INT32_MIN
    // covers the lowest value a signed 32-bit status can take.
    const struct {
        OSStatus status;
        const char *want;
    } cases[] = {{0x6E6F7065, "AudioDeviceStart failed (OSStatus=1852797029)"},
                 {-50, "AudioDeviceStart failed (OSStatus=-50)"},
                 {INT32_MIN, "AudioDeviceStart failed (OSStatus=-2147483648)"},
                 {0, "AudioDeviceStart failed (OSStatus=0)"}};
    for (const auto &c : cases) {
        // The same handle serves all cases, so each message must fully replace the previous one,
        // including a longer one.
        set_error(h.get(), "AudioDeviceStart failed (OSStatus=%d)", c.status);
        EXPECT_STREQ(drel_last_error(h.get()), c.want);
        set_create_error("AudioDeviceStart failed (OSStatus=%d)", c.status);
        EXPECT_STREQ(drel_last_error(nullptr), c.want);
    }
}

TEST_F(ErrorText, LongMessagesAreCutAt255Characters) {
    auto h = make_handle();
    const std::string long_text(400, 'x');
    set_error(h.get(), "%s", long_text.c_str());
    set_create_error("%s", long_text.c_str());
    EXPECT_EQ(std::string(drel_last_error(h.get())), long_text.substr(0, 255));
    EXPECT_EQ(std::string(drel_last_error(nullptr)), long_text.substr(0, 255));

    // The boundary case: exactly 255 characters must survive without losing the last one.
    const std::string exact(255, 'y');
    set_error(h.get(), "%s", exact.c_str());
    EXPECT_EQ(std::string(drel_last_error(h.get())), exact);
}

TEST_F(ErrorText, EachCallReturnsItsOwnTextNeverTheOther) {
    EXPECT_STREQ(drel_last_error(nullptr), "") << "empty before any failure";
    auto a = make_handle();
    auto b = make_handle();
    set_create_error("Core Audio Process Tap requires macOS 14.2+");
    EXPECT_STREQ(drel_last_error(a.get()), "") << "a handle never falls back";
    // This compares addresses, not characters.
    EXPECT_EQ(drel_last_error(a.get()), a->error_text) << "the handle's own buffer, not a copy";

    set_error(a.get(), "handle a");
    EXPECT_STREQ(drel_last_error(a.get()), "handle a");
    // Writing to one handle must leave the other handle and the global text untouched.
    EXPECT_STREQ(drel_last_error(b.get()), "");
    EXPECT_STREQ(drel_last_error(nullptr), "Core Audio Process Tap requires macOS 14.2+");
    EXPECT_EQ(drel_last_error(nullptr), g_last_create_error);
}

} // namespace
} // namespace drel::test
