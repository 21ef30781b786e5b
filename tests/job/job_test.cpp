// The detail log: whole lines, clean of control characters, and a closing count when it is full.
#include "job/job.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/fail.h"

namespace talvo {

TEST(AppendDetail, AddsLinesWithLineFeeds) {
    JobReport r;
    appendDetail(r, "%s：%s", "a.dcm", "元素长度越界");
    appendDetail(r, "外层没有 DICOM，已尝试展开内嵌压缩包");
    EXPECT_STREQ(r.notes, "a.dcm：元素长度越界\n外层没有 DICOM，已尝试展开内嵌压缩包\n");
}

// Lines go in whole or not at all; once one is left out, so is every later one, and the last line counts them.
TEST(AppendDetail, AFullLogSaysHowManyLinesItLeftOut) {
    JobReport r;
    const std::string line(99, 'x');  // 100 bytes with its line feed
    int listed = 0;
    for (int i = 0; i < 30; ++i) {
        appendDetail(r, "%s", line.c_str());
        if (r.omitted == 0) listed += 1;
    }
    EXPECT_EQ(listed, 19);  // 1900 bytes; a 20th would leave no room for the count
    EXPECT_EQ(r.omitted, 11);
    const std::string notes = r.notes;
    std::string expected;
    for (int i = 0; i < listed; ++i) expected += line + "\n";
    EXPECT_EQ(notes, expected + "……另有 11 条明细未列出\n");
    appendDetail(r, "%s", "short");  // a short line after a left-out one is left out too
    EXPECT_EQ(std::string(r.notes), expected + "……另有 12 条明细未列出\n");

    // A line longer than the whole log is left out rather than cut.
    JobReport one;
    const std::string huge(3000, 'y');
    appendDetail(one, "%s", huge.c_str());
    EXPECT_STREQ(one.notes, "……另有 1 条明细未列出\n");
}

TEST(AppendDetail, ControlCharactersInValuesBecomeQuestionMarks) {
    JobReport r;
    appendDetail(r, "%s：不支持的传输语法：%s", "a.dcm", "1.2\n伪造\x1b[3A\x1b[J\x7f\xc2\x9b末");
    EXPECT_STREQ(r.notes, "a.dcm：不支持的传输语法：1.2?伪造?[3A?[J??末\n");
    // Invisible format and direction characters: an override would reorder the rest of the line.
    JobReport b;
    appendDetail(b, "%s：%s", "x\u202Emcd.exe", "\u200B\u2066a\u2069\uFEFF\u2028");
    EXPECT_STREQ(b.notes, "x?mcd.exe：??a???\n");
}

TEST(AddReport, MergesCountersLinesAndTheLeftOutCount) {
    JobReport worker;
    const std::string line(99, 'w');
    for (int i = 0; i < 25; ++i) appendDetail(worker, "%s", line.c_str());
    worker.failed = 25;
    JobReport main;
    const std::string first(99, 'm');
    appendDetail(main, "%s", first.c_str());
    addReport(main, worker);
    EXPECT_EQ(main.failed, 25);
    EXPECT_EQ(main.omitted, 25 - 19 + 1);  // the first line takes the place of one of the worker's
    const std::string notes = main.notes;
    EXPECT_EQ(notes.rfind(first + "\n", 0), 0u);
    EXPECT_EQ(notes.substr(notes.rfind('\n', notes.size() - 2) + 1), "……另有 7 条明细未列出\n");
}

// The codes beside the lines, one entry for each listed line, "{}" for a line without a code.
TEST(AddLine, WritesTodaysLineAndItsCodeBesideIt) {
    JobReport r;
    char reason[192];
    fail(reason, sizeof reason, -1, Outcome::elementOutOfBounds);
    addLine(r, "MR_truncated.dcm", MessageRef{reason, sizeof reason});
    appendDetail(r, "%s", "a line without a code");
    addLine(r, nullptr, Outcome::multiFrameSplit, 120u, Outcome::positionsFromGroups);
    addLine(r, "b\n\"q\".dcm", Outcome::unsupportedSyntax, "1.2.840.10008.1.2.4.91");
    EXPECT_STREQ(r.notes, "MR_truncated.dcm：元素长度越界\n"
                          "a line without a code\n"
                          "多帧文件已拆成 120 层（几何取自功能组）\n"
                          "b?\"q\".dcm：不支持的传输语法：1.2.840.10008.1.2.4.91\n");
    EXPECT_STREQ(
        r.lines,
        "{\"name\":\"MR_truncated.dcm\",\"code\":\"element_out_of_bounds\",\"args\":[]}\n"
        "{}\n"
        "{\"code\":\"multi_frame_split\",\"args\":[\"120\",{\"code\":\"positions_from_groups\",\"args\":[]}]}\n"
        "{\"name\":\"b?\\\"q\\\".dcm\",\"code\":\"unsupported_syntax\",\"args\":[\"1.2.840.10008.1.2.4.91\"]}\n");
}

TEST(AddLine, LeftOutLinesLeaveOutTheirCodesAndMergingKeepsThem) {
    JobReport worker;
    const std::string name(90, 'n');
    for (int i = 0; i < 25; ++i) addLine(worker, name.c_str(), Outcome::notDicom);
    EXPECT_GT(worker.omitted, 0);
    size_t listed = 0, codes = 0;
    for (const char* p = worker.notes; *p; ++p) listed += *p == '\n';
    for (const char* p = worker.lines; *p; ++p) codes += *p == '\n';
    EXPECT_EQ(codes, listed - 1);  // every listed line but the count's own
    JobReport main;
    appendDetail(main, "%s", "first");
    addReport(main, worker);
    const std::string lines = main.lines;
    EXPECT_EQ(lines.rfind("{}\n{\"name\":\"" + name + "\",\"code\":\"not_dicom\",\"args\":[]}\n", 0), 0u);
    size_t mainListed = 0, mainCodes = 0;
    for (const char* p = main.notes; *p; ++p) mainListed += *p == '\n';
    for (const char* p = main.lines; *p; ++p) mainCodes += *p == '\n';
    EXPECT_EQ(mainCodes, mainListed - 1);
}

}  // namespace talvo
