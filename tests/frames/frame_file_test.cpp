// A frame file's own identity: its SOP class and its SOP Instance UID, made from the source's.
#include "frames/frame_file.h"

#include <gtest/gtest.h>

#include <string>

#include "base/uid_root.h"

namespace talvo {
namespace {

constexpr char kCt[] = "1.2.840.10008.5.1.4.1.1.2";
constexpr char kMr[] = "1.2.840.10008.5.1.4.1.1.4";

TEST(FrameFile, SopClassTable) {
    const struct {
        const char* source;
        const char* frame;
    } cases[] = {
        {"1.2.840.10008.5.1.4.1.1.2.1", kCt},
        {"1.2.840.10008.5.1.4.1.1.2.2", kCt},
        {"1.2.840.10008.5.1.4.1.1.4.1", kMr},
        {"1.2.840.10008.5.1.4.1.1.4.4", kMr},
        {"", kCt},
        {"1.2.840.10008.5.1.4.1.1.20", "1.2.840.10008.5.1.4.1.1.20"},
        {"1.2.840.10008.5.1.4.1.1.2", kCt},
    };
    for (const auto& c : cases) EXPECT_STREQ(frameSopClass(c.source), c.frame) << c.source;
}

TEST(FrameFile, InstanceUidIsTheSourcesOrOneUnderTheRoot) {
    const std::string root = std::string(kUidRoot) + ".9.";
    const std::string long63(63, '1');
    const struct {
        std::string source;
        uint32_t frame;
        std::string uid;  // empty: one under the root
    } cases[] = {
        {"1.2.3", 0, "1.2.3.1"},
        {"1.2.3", 119, "1.2.3.120"},
        {long63.substr(0, 62), 0, long63.substr(0, 62) + ".1"},  // 64 characters: still the source's own form
        {long63.substr(0, 62), 9, ""},                           // 65
        {long63, 0, ""},
        {"", 0, root + "1469598103934665604.1"},  // an empty UID hashes to the start value itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " frame " + std::to_string(c.frame));
        char out[80];
        frameInstanceUid(c.source.c_str(), c.frame, out, sizeof out);
        const std::string uid = out;
        EXPECT_LE(uid.size(), 64u);
        if (!c.uid.empty()) {
            EXPECT_EQ(uid, c.uid);
            continue;
        }
        EXPECT_EQ(uid.rfind(root, 0), 0u);
        EXPECT_EQ(uid.substr(uid.rfind('.')), "." + std::to_string(c.frame + 1));
        // The same source always gives the same UID.
        char again[80];
        frameInstanceUid(c.source.c_str(), c.frame, again, sizeof again);
        EXPECT_EQ(std::string(again), uid);
    }
}

}  // namespace
}  // namespace talvo
