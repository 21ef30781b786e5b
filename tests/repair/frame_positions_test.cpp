// Positions for the frames of a multi-frame file without per-frame groups: stepped from its top-level position,
// or from the origin when it states an orientation and a spacing but no position (as some CBCT exports write
// their volumes); each split's line names the file and says which was done. dcm2niix stacks the frames of the
// positionless volume without a warning, and dciodvfy finds no error in them that the source lacks.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dicom/image_header.h"
#include "repair_fixtures.h"
#include "split_fixtures.h"
#include "support/dcmtk_runner.h"
#include "support/temp_dir.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

constexpr char kUid[] = "1.2.826.0.1.3680043.2.1125.7.80";

// A classic CT multi-frame of 4 frames of 4 x 4 with what the case states at its top level.
Bytes volume(bool position, bool orientation, const char* spacing, const char* thickness) {
    test::Elements d = test::studyElements("CT", test::kCtClass, kUid);
    d.text(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\AXIAL");
    d.text(0x0018, 0x0060, "DS", "90").text(0x0020, 0x0012, "IS", "1");
    // A vendor and a protocol dcm2niix knows, so that any warning it gives is about the geometry.
    d.text(0x0008, 0x0070, "LO", "SIEMENS").text(0x0018, 0x1030, "LO", "CBCT");
    d.text(0x0020, 0x0020, "CS", "L\\P").text(0x0028, 0x0030, "DS", "0.25\\0.25");
    d.text(0x0028, 0x1052, "DS", "-1000").text(0x0028, 0x1053, "DS", "1");
    test::grey16(d, 4, 4, 4);
    if (position) d.text(0x0020, 0x0032, "DS", "-10\\-20\\30");
    if (orientation) d.text(0x0020, 0x0037, "DS", "1\\0\\0\\0\\0\\-1");  // coronal: the normal is (0, 1, 0)
    if (spacing) d.text(0x0018, 0x0088, "DS", spacing);
    if (thickness) d.text(0x0018, 0x0050, "DS", thickness);
    Bytes pixels(4 * 4 * 4 * 2);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 3);
    return d.file(test::kCtClass, kUid, pixels, "OW");
}

TEST(FramePositions, EachCaseSaysWhatWasDone) {
    struct Case {
        const char* name;
        Bytes source;
        const char* reason;
        bool positioned;
        double first[3];
        double step[3];
    };
    const Case cases[] = {
        {"position, orientation, spacing",
         volume(true, true, "0.5", nullptr),
         "几何由顶层位置推算",
         true,
         {-10, -20, 30},
         {0, 0.5, 0}},
        {"orientation and spacing only",
         volume(false, true, "0.5", "0.7"),
         "文件没有位置，从原点 0\\0\\0 起沿层法向排列",
         true,
         {0, 0, 0},
         {0, 0.5, 0}},
        {"orientation and thickness only",
         volume(false, true, nullptr, "0.7"),
         "文件没有位置，从原点 0\\0\\0 起沿层法向排列",
         true,
         {0, 0, 0},
         {0, 0.7, 0}},
        {"no orientation", volume(false, false, "0.5", nullptr), "未推算位置：缺少方向", false, {}, {}},
        {"no spacing", volume(false, true, nullptr, nullptr), "未推算位置：缺少层距", false, {}, {}},
        {"neither", volume(false, false, nullptr, nullptr), "未推算位置：缺少方向和层距", false, {}, {}},
        // Nothing derived: every frame keeps the file's one position, as copied.
        {"position without spacing",
         volume(true, true, nullptr, nullptr),
         "未推算位置：缺少层距",
         true,
         {-10, -20, 30},
         {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::RepairRun run;
        run.context().fileName = "CBCT/VOL.dcm";
        ASSERT_EQ(run.run(c.source), 1) << run.message;
        EXPECT_EQ(run.notes(), std::string("CBCT/VOL.dcm：多帧文件已拆成 4 层（") + c.reason + "）\n");
        const std::vector<test::ZipEntry> frames = run.finish();
        ASSERT_EQ(frames.size(), 4u);
        for (size_t k = 0; k < frames.size(); ++k) {
            ImageHeader h{};
            ASSERT_EQ(readImageHeader(frames[k].data.data(), frames[k].data.size(), h), 0);
            ASSERT_EQ(h.hasImagePosition, c.positioned ? 1 : 0) << "frame " << k + 1;
            for (int a = 0; a < 3 && c.positioned; ++a)
                EXPECT_NEAR(h.imagePosition[a], c.first[a] + double(k) * c.step[a], 1e-9) << "frame " << k + 1;
        }
    }
}

TEST(FramePositions, PositionlessVolumeStacksInDcm2niix) {
    for (const char* tool : {"dcm2niix", "dciodvfy"})
        if (const std::string why = test::toolMissing(tool); !why.empty()) GTEST_SKIP() << why;
    test::TempDir dir;
    const Bytes source = volume(false, true, "0.5", nullptr);
    ASSERT_TRUE(test::writeWholeFile(dir.path() / "source.dcm", source.data(), source.size()));
    const std::set<std::string> sourceErrors = test::dciodvfyErrors(dir.path() / "source.dcm");
    test::RepairRun run;
    ASSERT_EQ(run.run(source), 1) << run.message;
    const std::vector<test::ZipEntry> frames = run.finish();
    fs::create_directories(dir.path() / "frames");
    fs::create_directories(dir.path() / "nifti");
    for (size_t k = 0; k < frames.size(); ++k) {
        const fs::path f = dir.path() / "frames" / ("f" + std::to_string(k + 1) + ".dcm");
        ASSERT_TRUE(test::writeWholeFile(f, frames[k].data.data(), frames[k].data.size()));
        for (const std::string& e : test::dciodvfyErrors(f))
            EXPECT_TRUE(sourceErrors.count(e)) << "frame " << k + 1 << " adds: " << e;
    }
    std::string out;
    test::runCapture("(dcm2niix -z n -f vol -o " + test::shellQuote((dir.path() / "nifti").string()) + " " +
                         test::shellQuote((dir.path() / "frames").string()) + " 2>&1)",
                     out);
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
    EXPECT_NE(out.find("(4x4x4x1)"), std::string::npos) << out;  // one volume of all four frames
    int volumes = 0;
    for (const auto& e : fs::directory_iterator(dir.path() / "nifti")) volumes += e.path().extension() == ".nii";
    EXPECT_EQ(volumes, 1) << out;
}

}  // namespace
}  // namespace talvo
