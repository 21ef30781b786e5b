#include "share/uid_factory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>

#include "base/uid_root.h"

namespace talvo {
namespace {

int64_t zeroClock() noexcept { return 0; }
int32_t zeroPid() noexcept { return 0; }
int32_t negativePid() noexcept { return -2; }

UidFactory fixedFactory() {
    UidFactory f;
    f.clock = zeroClock;
    f.processId = zeroPid;
    return f;
}

std::string tail(const char* uid, size_t n) { return std::string(uid + std::strlen(uid) - n); }

TEST(UidFactory, KnownSequenceFromZeroClockAndPid) {
    UidFactory f = fixedFactory();
    EXPECT_EQ(nextDraw(f), 376796944u);

    f = fixedFactory();
    char study[80], series[80], patient[32];
    newUid(f, study, sizeof study);
    newUid(f, series, sizeof series);
    newPatientId(f, patient, sizeof patient);
    EXPECT_EQ(tail(study, 12), "289367206758");
    EXPECT_EQ(tail(series, 12), "977574331409");
    EXPECT_STREQ(patient, "P37306107");
    EXPECT_EQ(std::string(study), std::string(kUidRoot) + ".289367206758");
}

TEST(UidFactory, SeedUsesSignExtendedPidAndReseedsAtZero) {
    UidFactory a = fixedFactory();
    UidFactory b = fixedFactory();
    b.processId = negativePid;
    EXPECT_NE(nextDraw(a), nextDraw(b));
    // A state that returns to 0 is seeded again, so it repeats the fresh sequence.
    a.state = 0;
    EXPECT_EQ(nextDraw(a), 376796944u);
}

TEST(UidFactory, FormatsAndUniqueness) {
    UidFactory f = fixedFactory();
    const std::regex component(R"(\.[1-9][0-9]{11})");
    const std::regex pid(R"(P[0-9]{8})");
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        char u[80], p[32];
        newUid(f, u, sizeof u);
        newPatientId(f, p, sizeof p);
        EXPECT_TRUE(std::regex_match(std::string(u).substr(std::strlen(kUidRoot)), component)) << u;
        EXPECT_EQ(std::string(u).compare(0, std::strlen(kUidRoot), kUidRoot), 0);
        EXPECT_TRUE(std::regex_match(p, pid)) << p;
        EXPECT_TRUE(seen.insert(u).second) << u;
    }
}

TEST(UidFactory, SmallBuffersGetFewerDigitsAndStayTerminated) {
    UidFactory f = fixedFactory();
    const size_t root = std::strlen(kUidRoot);
    char u[64];
    newUid(f, u, root + 4);  // root, ".", two digits
    EXPECT_EQ(std::strlen(u), root + 3);
    EXPECT_EQ(u[root], '.');
    char p[4];
    newPatientId(f, p, sizeof p);
    EXPECT_EQ(std::strlen(p), 3u);
    EXPECT_EQ(p[0], 'P');
    newPatientId(f, p, 1);
    EXPECT_STREQ(p, "");
}

TEST(UidFactory, ProcessWideGeneratorContinuesBetweenCalls) {
    char a[80], b[80];
    newUid(a, sizeof a);
    newUid(b, sizeof b);
    EXPECT_STRNE(a, b);
}

}  // namespace
}  // namespace talvo
