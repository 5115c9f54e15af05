// Records the progress notifications the library sends to the registered callback. The text is
// copied, since the library's text is valid only while the notification runs.
#pragma once

#include "korval.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korval::test {

struct Notice {
    int32_t code, position, range;
    bool hasText;
    std::string text;
    bool operator==(const Notice &) const = default;
};

inline std::vector<Notice> notices;

inline void KORVAL_CALL RecordNotice(int32_t code, int32_t position, int32_t range,
                                     const char *text) {
    notices.push_back({code, position, range, text != nullptr, text != nullptr ? text : ""});
}

// Registers RecordNotice for each test, on an empty record, and unregisters it afterwards.
class NoticeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        notices.clear();
        RegisterShowProgress(RecordNotice);
    }
    void TearDown() override { RegisterShowProgress(nullptr); }

    // A success sends exactly one notification: code, 100 of 100, no text.
    static void ExpectOneNotice(int32_t code) {
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].code, code);
        EXPECT_EQ(notices[0].position, 100);
        EXPECT_EQ(notices[0].range, 100);
        EXPECT_FALSE(notices[0].hasText);
    }
};

} // namespace korval::test
