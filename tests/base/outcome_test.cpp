// The outcome table, the sentence a code and its arguments make, and the code a message buffer carries.
#include "base/outcome.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "base/fail.h"

namespace talvo {
namespace {

std::string json(const char* buffer, size_t cap) {
    const char* coded = outcomeJson(buffer, cap);
    return coded ? coded : "(none)";
}

TEST(OutcomeTable, EveryCodeHasAUniqueKeyAndAChineseSentenceWithItsArgumentsInOrder) {
    size_t count = 0;
    const OutcomeText* rows = outcomeTable(count);
    ASSERT_EQ(count, static_cast<size_t>(Outcome::count));
    std::set<std::string> keys;
    for (size_t i = 1; i < count; ++i) {
        const OutcomeText& row = rows[i];
        SCOPED_TRACE(row.key ? row.key : "(no key)");
        EXPECT_EQ(static_cast<size_t>(row.code), i);
        ASSERT_NE(row.key, nullptr);
        ASSERT_NE(row.zh, nullptr);
        EXPECT_GT(std::strlen(row.zh), 0u);
        // Keys are what the page and the JSON use: lower case, digits and underscores.
        EXPECT_GT(std::strlen(row.key), 0u);
        for (const char* p = row.key; *p; ++p)
            EXPECT_TRUE((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_');
        EXPECT_TRUE(keys.insert(row.key).second) << "key used twice";
        // Placeholders {0}, {1}, ... each used, none skipped; no printf conversion left behind.
        int highest = -1;
        std::set<int> used;
        for (const char* p = row.zh; *p; ++p)
            if (p[0] == '{' && p[1] >= '0' && p[1] <= '9' && p[2] == '}') used.insert(p[1] - '0');
        if (!used.empty()) highest = *used.rbegin();
        EXPECT_EQ(static_cast<int>(used.size()), highest + 1);
        EXPECT_EQ(std::strchr(row.zh, '%'), nullptr);
        EXPECT_EQ(&outcomeText(row.code), &row);
    }
}

TEST(Outcome, SentencesAreTheBytesTheReportAlwaysWrote) {
    // Each rendered as printf rendered the old format with the same values.
    struct Case {
        const char* name;
        std::string made;
        std::string printed;
    };
    char buffer[256];
    char old[256];
    auto made = [&](int rc) {
        EXPECT_EQ(rc, -1);
        return std::string(buffer);
    };
    const Case cases[] = {
        {"no argument", made(fail(buffer, sizeof buffer, -1, Outcome::elementOutOfBounds)),
         (fail(old, sizeof old, -1, "%s", "元素长度越界"), old)},
        {"numbers and a text", made(fail(buffer, sizeof buffer, -1, Outcome::rleSegmentsBitsSamples, 3u, 16, 1u)),
         (fail(old, sizeof old, -1, "RLE 段数 %u 与 BitsAllocated %d、SamplesPerPixel %u 不匹配", 3u, 16, 1u), old)},
        {"64-bit figures", made(fail(buffer, sizeof buffer, -1, Outcome::overMemoryBudget, 5000000000ull, 2048ull)),
         (fail(old, sizeof old, -1, "图像需要约 %llu MiB 内存（解码后的像素与解码器缓冲），超过内存预算 %llu MiB",
               5000000000ull, 2048ull),
          old)},
        {"tags in hex", made(fail(buffer, sizeof buffer, -1, Outcome::sequenceDropped, Hex4{0x0008}, Hex4{0x1115})),
         (fail(old, sizeof old, -1, "无法重新编码的序列已略去（%04X,%04X）", 0x0008u, 0x1115u), old)},
        {"negative number", made(fail(buffer, sizeof buffer, -1, Outcome::samplesPerPixelUnsupported, -2)),
         (fail(old, sizeof old, -1, "SamplesPerPixel %d 不支持", -2), old)},
        {"null text", made(fail(buffer, sizeof buffer, -1, Outcome::zipWriteFailed, static_cast<const char*>(nullptr))),
         std::string("写入 ZIP 失败：")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.made, c.printed);
    }
}

TEST(Outcome, BufferCarriesTheCodeAndArgumentsBesideTheSentence) {
    char err[192];
    fail(err, sizeof err, -1, Outcome::rleShortOutput, size_t{10}, size_t{64});
    EXPECT_STREQ(err, "RLE 解出的字节数不足（10/64）");
    EXPECT_EQ(json(err, sizeof err), R"({"code":"rle_short_output","args":["10","64"]})");

    // A library's text goes in as an argument, cleaned and trimmed for the JSON, as it is in the sentence.
    fail(err, sizeof err, -1, Outcome::archiveOpenFailed, "  Unrecognized \"archive\"\tformat\n");
    EXPECT_STREQ(err, "打不开压缩包：  Unrecognized \"archive\"\tformat\n");
    EXPECT_EQ(json(err, sizeof err), R"({"code":"archive_open_failed","args":["Unrecognized \"archive\"?format"]})");
}

TEST(Outcome, NestedMessagesKeepTheirCodes) {
    char inner[160];
    fail(inner, sizeof inner, -1, Outcome::elementOutOfBounds);
    char outer[192];
    fail(outer, sizeof outer, -1, Outcome::splitFrameFailed, 3u, inner);
    EXPECT_STREQ(outer, "多帧拆分失败（第 3 帧）：元素长度越界");
    EXPECT_EQ(json(outer, sizeof outer),
              R"({"code":"split_frame_failed","args":["3",{"code":"element_out_of_bounds","args":[]}]})");

    // A code without arguments may stand as an argument itself.
    fail(outer, sizeof outer, -1, Outcome::multiFrameSkipped, Outcome::severalOffsetEntries);
    EXPECT_STREQ(outer, "多帧文件已跳过（偏移表多于一项）");
    EXPECT_EQ(json(outer, sizeof outer),
              R"({"code":"multi_frame_skipped","args":[{"code":"several_offset_entries","args":[]}]})");

    // Passed on whole, and shown cleaned while the code stays.
    char passed[192];
    EXPECT_EQ(fail(passed, sizeof passed, -1, MessageRef{inner, sizeof inner}), -1);
    EXPECT_STREQ(passed, "元素长度越界");
    EXPECT_EQ(json(passed, sizeof passed), R"({"code":"element_out_of_bounds","args":[]})");
    fail(outer, sizeof outer, -1, Outcome::splitFailed, MessageRef{inner, sizeof inner, "shown"});
    EXPECT_STREQ(outer, "多帧拆分失败：shown");
    EXPECT_EQ(json(outer, sizeof outer),
              R"({"code":"split_failed","args":[{"code":"element_out_of_bounds","args":[]}]})");
}

TEST(Outcome, ABufferWrittenByOtherMeansHasNoCode) {
    char err[192];
    fail(err, sizeof err, -1, Outcome::decodeFailed);
    ASSERT_NE(outcomeJson(err, sizeof err), nullptr);
    // The same number of bytes written over the sentence: what follows is stale and must not count.
    std::memcpy(err, "0123456789AB", 12);
    EXPECT_EQ(outcomeJson(err, sizeof err), nullptr);
    std::snprintf(err, sizeof err, "%s", "plain");
    EXPECT_EQ(outcomeJson(err, sizeof err), nullptr);
    EXPECT_EQ(outcomeJson(nullptr, 10), nullptr);
    EXPECT_EQ(outcomeJson(err, 0), nullptr);
}

TEST(Outcome, CutSentenceStaysWholeCharactersAndDropsTheCode) {
    // A sentence cut as formatInto cuts it: never inside a UTF-8 character, and then without a code.
    for (size_t cap = 1; cap <= 24; ++cap) {
        SCOPED_TRACE(cap);
        char made[24];
        char old[24];
        fail(made, cap, -1, Outcome::elementOutOfBounds);
        fail(old, cap, -1, "%s", "元素长度越界");
        EXPECT_STREQ(made, old);
    }
    // Room for the sentence but not for its code: the sentence alone.
    char tight[24];
    fail(tight, sizeof tight, -1, Outcome::elementOutOfBounds);
    EXPECT_STREQ(tight, "元素长度越界");
    EXPECT_EQ(outcomeJson(tight, sizeof tight), nullptr);
    // A copy into a buffer too small for the code keeps the sentence.
    char whole[192];
    fail(whole, sizeof whole, -1, Outcome::elementOutOfBounds);
    copyMessage(tight, sizeof tight, whole, sizeof whole);
    EXPECT_STREQ(tight, "元素长度越界");
    EXPECT_EQ(outcomeJson(tight, sizeof tight), nullptr);
}

}  // namespace
}  // namespace talvo
