// The detail log's bound: lines are dropped or cut at the end of the 2048-byte buffer.
#include "job/job.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace talvo {

TEST(AppendDetail, AddsLinesWithLineFeeds) {
    JobReport r;
    appendDetail(r, "%s：%s", "a.dcm", "元素长度越界");
    appendDetail(r, "外层没有 DICOM，已尝试展开内嵌压缩包");
    EXPECT_STREQ(r.notes, "a.dcm：元素长度越界\n外层没有 DICOM，已尝试展开内嵌压缩包\n");
}

TEST(AppendDetail, CutsAtTheEndOfTheBuffer) {
    JobReport r;
    std::memset(r.notes, 'x', 2045);
    appendDetail(r, "%s", "abcdef");
    EXPECT_EQ(std::strlen(r.notes), 2047u);
    EXPECT_EQ(std::string(r.notes + 2045), "ab");  // two bytes of the line, no line feed

    JobReport full;
    std::memset(full.notes, 'x', 2046);
    appendDetail(full, "%s", "abcdef");
    EXPECT_EQ(std::strlen(full.notes), 2046u);

    JobReport edge;  // a line ending exactly at 2045 bytes still gets its line feed
    std::memset(edge.notes, 'x', 2040);
    appendDetail(edge, "%s", "abcde");
    EXPECT_EQ(std::strlen(edge.notes), 2046u);
    EXPECT_EQ(edge.notes[2045], '\n');
}

}  // namespace talvo
