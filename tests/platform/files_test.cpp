// The platform's file and folder calls with the names clinics use: Chinese folders and files, spaces, and
// the same file reached by two spellings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "platform/random.h"
#include "support/temp_dir.h"

namespace talvo {
namespace {

bool writeText(const std::string& path, const std::string& text) {
    platform::FilePtr f(platform::openFile(path.c_str(), "wb"));
    // Binary mode keeps the bytes as given on each platform. Empty text also succeeds, as zero
    // bytes asked for and written are equal, and this makes the empty IMG0001 below.
    return f && std::fwrite(text.data(), 1, text.size(), f.get()) == text.size();
}

std::string readText(const std::string& path) {
    platform::FilePtr f(platform::openFile(path.c_str(), "rb"));
    std::string text;
    // A marker instead of an empty string, so a failed open cannot pass for an empty file and
    // shows in the test's message.
    if (!f) return "(cannot open)";
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
    return text;
}

// Pairs each name with whether it is a folder. A folder that cannot be opened gives one marker
// item, which keeps it apart from an empty folder.
std::vector<std::pair<std::string, bool>> listing(const std::string& folder) {
    std::vector<std::pair<std::string, bool>> items;
    platform::FolderPtr list = platform::openFolder(folder.c_str());
    if (!list) return {{"(cannot list)", false}};
    platform::FolderItem item;
    while (platform::nextFolderItem(*list, item)) items.emplace_back(item.name, item.folder);
    // The order in which a folder lists its items is not fixed, so they are sorted by the bytes of
    // their names before comparing.
    std::sort(items.begin(), items.end());
    return items;
}

TEST(PlatformFiles, ChineseNamesRoundTripThroughOpeningListingAndMoving) {
    test::TempDir dir;
    const std::string folder = dir.file("病例 资料");
    const std::string sub = folder + "/影像";
    ASSERT_TRUE(std::filesystem::create_directories(test::pathOf(sub)));
    const std::string file = folder + "/张三 头颅CBCT.zip";
    ASSERT_TRUE(writeText(file, "PK-data"));
    ASSERT_TRUE(writeText(sub + "/IMG0001", ""));

    EXPECT_EQ(readText(file), "PK-data");
    // The size counts bytes: PK-data has seven.
    EXPECT_EQ(platform::fileSize(file.c_str()), 7);
    EXPECT_EQ(platform::fileSize(folder.c_str()), -1);  // a folder has no file size
    EXPECT_TRUE(platform::isDirectory(folder.c_str()));
    EXPECT_FALSE(platform::isDirectory(file.c_str()));
    EXPECT_TRUE(platform::pathExists(file.c_str()));
    EXPECT_FALSE(platform::pathExists((folder + "/李四.zip").c_str()));
    using Items = std::vector<std::pair<std::string, bool>>;
    // Both names begin with the byte E5 in UTF-8. The second byte decides, BC before BD, so the
    // ZIP comes before the folder.
    EXPECT_EQ(listing(folder), (Items{{"张三 头颅CBCT.zip", false}, {"影像", true}}));
    EXPECT_EQ(listing(sub), (Items{{"IMG0001", false}}));
    EXPECT_EQ(listing(folder + "/无此目录"), (Items{{"(cannot list)", false}}));

    // Two spellings of one file are one file; another file is not.
    platform::FileId a, b, c;
    ASSERT_TRUE(platform::fileId(file.c_str(), a));
    // The extra ./ changes the text of the path but not the file it leads to, so comparing paths
    // as strings would call these two files.
    ASSERT_TRUE(platform::fileId((folder + "/./张三 头颅CBCT.zip").c_str(), b));
    ASSERT_TRUE(platform::fileId((sub + "/IMG0001").c_str(), c));
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a == c);
    EXPECT_FALSE(platform::fileId((folder + "/无.zip").c_str(), c));

    // A unique file beside a Chinese name, moved into place without and with replacing.
    const std::string target = folder + "/输出 包.zip";
    std::string temp;
    platform::FilePtr made = platform::createUniqueFile(target.c_str(), temp);
    ASSERT_TRUE(made);
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    // The temporary file has to be in the target's own folder.
    EXPECT_EQ(temp.rfind(folder + "/talvo-", 0), 0u) << temp;
    ASSERT_EQ(std::fwrite("new", 1, 3, made.get()), 3u);
    // The stream is closed first because its text may still be in the buffer, and the calls below
    // go by name and would not see it.
    made.reset();
    EXPECT_TRUE(platform::syncFile(temp.c_str()));
    // A refused move must leave the temporary file where it was, since the next line moves that
    // same file.
    EXPECT_FALSE(platform::moveFile(temp.c_str(), file.c_str(), false));  // the name is taken
    EXPECT_TRUE(platform::moveFile(temp.c_str(), target.c_str(), false));
    EXPECT_EQ(readText(target), "new");
    // With replacing allowed, the old PK-data gives way to the new text and the source name
    // disappears, as the two checks below confirm.
    EXPECT_TRUE(platform::moveFile(target.c_str(), file.c_str(), true));
    EXPECT_EQ(readText(file), "new");
    EXPECT_FALSE(platform::pathExists(target.c_str()));

    EXPECT_TRUE(platform::removeFile(file.c_str()));
    // Removing a name that is already gone counts as failure.
    EXPECT_FALSE(platform::removeFile(file.c_str()));
    EXPECT_EQ(listing(folder), (Items{{"影像", true}}));
}

TEST(PlatformFiles, PrivateFilesAreNewAndReadBackWithoutFollowingNames) {
    test::TempDir dir;
    const std::string path = dir.file("talvo-1-上传.zip");
    platform::FilePtr f(platform::createPrivateFile(path.c_str()));
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite("abc", 1, 3, f.get()), 3u);
    // Closing writes out the buffer, so the three bytes are there when the file is opened again
    // below.
    f.reset();
    EXPECT_EQ(platform::createPrivateFile(path.c_str()), nullptr);  // never through an existing name
    EXPECT_TRUE(platform::isOwnNonFolder(path.c_str()));
    EXPECT_FALSE(platform::isOwnNonFolder(test::utf8(dir.path()).c_str()));
    platform::FilePtr back(platform::openRegularFileNoFollow(path.c_str()));
    ASSERT_TRUE(back);
    EXPECT_EQ(platform::openFileSize(back.get()), 3);
    EXPECT_EQ(platform::openRegularFileNoFollow(test::utf8(dir.path()).c_str()), nullptr);  // a folder
}

TEST(PlatformProcess, IdsTimeRandomAndEnvironment) {
    EXPECT_GT(platform::processId(), 0);
    EXPECT_TRUE(platform::processRunning(platform::processId()));
    EXPECT_FALSE(platform::processRunning(0));
    // The value is in seconds since 1970, and this bound falls in November 2023. A clock set
    // before that fails the test.
    EXPECT_GT(platform::unixTime(), 1700000000);
    uint8_t one[32] = {}, two[32] = {};
    ASSERT_TRUE(platform::secureRandomBytes(one, sizeof one));
    ASSERT_TRUE(platform::secureRandomBytes(two, sizeof two));
    // Both buffers start as zeros, so a call that reported success without filling them would
    // leave them equal. Two real draws of 32 bytes matching by chance is out of the question.
    EXPECT_NE(std::memcmp(one, two, sizeof one), 0);
    EXPECT_EQ(platform::environmentValue("TALVO_TEST_SURELY_UNSET_VARIABLE"), nullptr);
    const char* path = platform::environmentValue("PATH");
    ASSERT_NE(path, nullptr);
    EXPECT_GT(std::strlen(path), 0u);
}

// Writes text through a staging file's stream and closes the stream, as the package writer does.
bool stageText(const std::string& beside, const std::string& text, platform::StagingFile& file) {
    // The stream belongs to this function and closes on return, while the staging file stays with
    // the caller, who can still measure, sync and place it.
    platform::FilePtr stream;
    if (!platform::createStagingFile(beside.c_str(), file, stream)) return false;
    // Flushing here brings a failed write into the result. Left to the closing of the stream, the
    // error would go unnoticed.
    return std::fwrite(text.data(), 1, text.size(), stream.get()) == text.size() && std::fflush(stream.get()) == 0;
}

TEST(StagingFile, IsPlacedUnderTheOutputNameAndNeverReplacesAFileUnasked) {
    using Items = std::vector<std::pair<std::string, bool>>;
    test::TempDir dir;
    const std::string folder = dir.file("输出");
    ASSERT_TRUE(std::filesystem::create_directories(test::pathOf(folder)));
    const std::string target = folder + "/修复 包.zip", other = folder + "/用户的.zip";
    ASSERT_TRUE(writeText(other, "keep"));

    platform::StagingFile file;
    ASSERT_TRUE(stageText(target, "first", file));
#ifdef __linux__
    // Unnamed until placed: nothing in the folder a killed process could leave behind.
    EXPECT_TRUE(file.goesWithProcess);
    EXPECT_TRUE(file.path.empty()) << file.path;
    // The staging file is open at this point, yet the listing shows only the user's file.
    EXPECT_EQ(listing(folder), (Items{{"用户的.zip", false}}));
#endif
    EXPECT_EQ(platform::stagingFileSize(file), 5);
    EXPECT_TRUE(platform::syncStagingFile(file));
    // A refused placement must leave both sides intact: the other file keeps its text, and the
    // staging file can still be placed two lines below.
    EXPECT_FALSE(platform::placeStagingFile(file, other.c_str(), false));  // the name is taken
    EXPECT_EQ(readText(other), "keep");
    ASSERT_TRUE(platform::placeStagingFile(file, target.c_str(), false));
    // Once placed, the object no longer holds a file, so it can be used again for the second text.
    EXPECT_EQ(file.handle, -1);
    EXPECT_EQ(readText(target), "first");

    // A second one replaces the first only when asked to.
    ASSERT_TRUE(stageText(target, "second", file));
    // The target now exists from the first placement, so the same call that succeeded before must
    // fail.
    EXPECT_FALSE(platform::placeStagingFile(file, target.c_str(), false));
    EXPECT_EQ(readText(target), "first");
    ASSERT_TRUE(platform::placeStagingFile(file, target.c_str(), true));
    EXPECT_EQ(readText(target), "second");

    // One discarded leaves nothing; discarding an empty one does nothing.
    ASSERT_TRUE(stageText(target, "third", file));
    platform::discardStagingFile(file);
    // The first discard has emptied the object, so this second call must find nothing to do and
    // leave the placed file alone.
    platform::discardStagingFile(file);
    EXPECT_EQ(readText(target), "second");
    // Exactly the two placed or written names remain, so none of the three staging files left a
    // trace. The order again follows the UTF-8 bytes, E4 before E7.
    EXPECT_EQ(listing(folder), (Items{{"修复 包.zip", false}, {"用户的.zip", false}}));
}

}  // namespace
}  // namespace talvo
