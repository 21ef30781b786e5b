#include "share/uid_factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace talvo {
namespace {

// Injected sources: fixed bytes, a counter, a failing one.
uint8_t fill = 0;
bool fixedBytes(uint8_t* out, size_t size) noexcept {
    std::memset(out, fill, size);
    return true;
}
bool counting(uint8_t* out, size_t size) noexcept {
    for (size_t i = 0; i < size; ++i) out[i] = uint8_t(i);
    return true;
}
bool broken(uint8_t*, size_t) noexcept { return false; }
// Bytes 250-255 would bias the digits: they must be skipped.
bool highBytes(uint8_t* out, size_t size) noexcept {
    static const uint8_t pattern[] = {255, 3, 250, 17, 251, 249, 0, 252};
    for (size_t i = 0; i < size; ++i) out[i] = pattern[i % sizeof pattern];
    return true;
}

TEST(UidFactory, UuidFormFromKnownBytes) {
    // Version 4 and the RFC 4122 variant are set over the random bytes; the 128-bit value is written in decimal.
    UidFactory f;
    f.randomBytes = fixedBytes;
    char uid[80];
    fill = 0xFF;
    ASSERT_EQ(newUid(f, uid, sizeof uid), 0);
    EXPECT_STREQ(uid, "2.25.340282366920937632322261936355783213055");
    // Numbers of fewer than 39 digits are drawn again; a source that gives only those has failed.
    fill = 0x00;
    EXPECT_EQ(newUid(f, uid, sizeof uid), -1);
    EXPECT_STREQ(uid, "");
    f.randomBytes = counting;
    EXPECT_EQ(newUid(f, uid, sizeof uid), -1);

    f.randomBytes = highBytes;
    char patient[32];
    ASSERT_EQ(newPatientId(f, patient, sizeof patient), 0);
    EXPECT_STREQ(patient, "P37903790379037903790");
}

TEST(UidFactory, FailuresLeaveNothingUsable) {
    UidFactory f;
    f.randomBytes = broken;
    char uid[80] = "x", patient[32] = "x";
    EXPECT_EQ(newUid(f, uid, sizeof uid), -1);
    EXPECT_STREQ(uid, "");
    EXPECT_EQ(newPatientId(f, patient, sizeof patient), -1);
    EXPECT_STREQ(patient, "");
    // A buffer that cannot hold every digit gets none: a cut identifier would be less random, not shorter.
    UidFactory secure;
    char small[kShareUidCapacity - 1] = "x";
    EXPECT_EQ(newUid(secure, small, sizeof small), -1);
    EXPECT_STREQ(small, "");
    char smallPatient[kSharePatientIdCapacity - 1] = "x";
    EXPECT_EQ(newPatientId(secure, smallPatient, sizeof smallPatient), -1);
    EXPECT_STREQ(smallPatient, "");
    EXPECT_EQ(newUid(secure, nullptr, 80), -1);
}

TEST(UidFactory, SecureDrawsAreWellFormed) {
    UidFactory f;
    const std::regex uidForm(R"(2\.25\.[1-9][0-9]{38})");  // always 44 characters
    const std::regex pidForm(R"(P[0-9]{20})");
    for (int i = 0; i < 2000; ++i) {
        char u[80], p[32];
        ASSERT_EQ(newUid(f, u, sizeof u), 0);
        ASSERT_EQ(newPatientId(f, p, sizeof p), 0);
        EXPECT_TRUE(std::regex_match(u, uidForm)) << u;
        EXPECT_TRUE(std::regex_match(p, pidForm)) << p;
    }
}

TEST(UidFactory, TwoRunsWithTheSameClockAndProcessIdNeverMeet) {
    // Two services restarted in the same second with the same process id, or a forked or cloned process, hold
    // the same factory state: the identifiers must still be their own.
    UidFactory first;
    UidFactory second = first;
    std::set<std::string> uids;
    for (int i = 0; i < 500; ++i) {
        char a[80], b[80];
        ASSERT_EQ(newUid(first, a, sizeof a), 0);
        ASSERT_EQ(newUid(second, b, sizeof b), 0);
        EXPECT_TRUE(uids.insert(a).second) << a;
        EXPECT_TRUE(uids.insert(b).second) << b;
    }
    char p1[32], p2[32];
    ASSERT_EQ(newPatientId(first, p1, sizeof p1), 0);
    ASSERT_EQ(newPatientId(second, p2, sizeof p2), 0);
    EXPECT_STRNE(p1, p2);
}

TEST(UidFactory, ProcessWideFactoryDraws) {
    char a[80], b[80];
    ASSERT_EQ(newUid(a, sizeof a), 0);
    ASSERT_EQ(newUid(b, sizeof b), 0);
    EXPECT_STRNE(a, b);
}

#ifdef TALVO_SLOW_TESTS
TEST(UidFactorySlow, AMillionUidsHoldNoDuplicate) {
    constexpr size_t kCount = 1000000;
    std::vector<std::array<char, kShareUidCapacity>> all(kCount);
    UidFactory f;
    for (auto& uid : all) ASSERT_EQ(newUid(f, uid.data(), uid.size()), 0);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}
#endif

}  // namespace
}  // namespace talvo
