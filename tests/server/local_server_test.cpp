// The request reader, the Host and token checks, the route table and the response head, over real sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "platform/threads.h"
#include "server/ui_html.h"
#include "server_fixture.h"

namespace talvo {
namespace {

using test::exchange;
using test::Reply;
using test::service;

// One raw request and the answer it must get. The request goes out as it stands, so a case can
// hold a malformed head as easily as a proper one.
struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // checked when not empty
};

// Sends each request through an exchange of its own and checks with EXPECT, so one failing case
// does not keep the later ones from running. The trace names the case in the failure text.
void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = exchange(c.request);
        // The first 200 bytes of the reply are enough to show its head; without the cut a failure
        // could print the whole page.
        EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 200);
        // An empty body means "not checked", so this table cannot assert that a reply has no body.
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
        }
    }
}

// The name of the line is matched in any case and spaces before the value are skipped, but the
// value must be exactly address and port up to the line end: one trailing space is refused.
TEST(LocalServer, HostLineMustNameTheLoopbackAddressAndPort) {
    const std::string port = std::to_string(service().port);
    const std::string ok = "127.0.0.1:" + port;
    const std::string status = test::withToken("/api/status");
    // Each entry in lines must bring its own CR LF; the last CR LF added here is the blank line
    // that ends the head. With empty lines the head is the request line alone.
    auto req = [](const std::string& target, const std::string& lines) {
        return "GET " + target + " HTTP/1.1\r\n" + lines + "\r\n";
    };
    // Cases with the status target carry the right token, so their 403 shows that a token does not
    // make up for a bad host. In the body case the length is counted from the same text that is
    // sent: with a five-digit port, 6 + 15 + 2 = 23 bytes.
    runCases({
        {"exact", req("/", "Host: " + ok + "\r\n"), 200, ""},
        {"lower-case name, no space", req("/", "host:" + ok + "\r\n"), 200, ""},
        {"upper-case name, many spaces", req("/", "HOST:    " + ok + "\r\n"), 200, ""},
        {"after other lines", req(status, "Accept: */*\r\nUser-Agent: x\r\nHost: " + ok + "\r\n"), 200, ""},
        {"localhost", req("/", "Host: localhost:" + port + "\r\n"), 403, "forbidden: bad host"},
        {"no port", req("/", "Host: 127.0.0.1\r\n"), 403, "forbidden: bad host"},
        {"other port", req("/", "Host: 127.0.0.1:" + std::to_string(service().port + 1) + "\r\n"), 403, ""},
        {"trailing space", req("/", "Host: " + ok + " \r\n"), 403, "forbidden: bad host"},
        {"rebinding name", req(status, "Host: evil.example:" + port + "\r\n"), 403, "forbidden: bad host"},
        {"space before colon", req("/", "Host : " + ok + "\r\n"), 403, ""},
        {"not at line start", req("/", "X-Host: " + ok + "\r\n"), 403, ""},
        {"no Host line, page", req("/", ""), 403, "forbidden: bad host"},
        {"no Host line, favicon", req("/favicon.ico", ""), 403, ""},
        {"first Host line counts", req("/", "Host: localhost\r\nHost: " + ok + "\r\n"), 403, ""},
        {"Host line only in the body",
         "POST " + test::withToken("/api/start") + " HTTP/1.1\r\nContent-Length: " +
             std::to_string(("Host: " + ok + "\r\n").size()) + "\r\n\r\nHost: " + ok + "\r\n",
         403, "forbidden: bad host"},
    });
}

// The token must be the whole value of the parameter t, wherever that stands in the query. Only
// targets under /api/ are held to it: the page and the bare /api path are answered without one.
TEST(LocalServer, ApiTargetsNeedTheTokenAsOneParameter) {
    const std::string t = service().token;
    std::string upper = t;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A token without lower-case letters equals its upper-case form, and would then rightly be
    // accepted; the case test is added only when the two differ.
    const bool caseDiffers = upper != t;
    // Pads the query so that the target is `length` characters long with the token parameter at its end.
    auto padded = [&](size_t length) {
        std::string tail = "&t=" + t;
        std::string head = "/api/status?x=";
        // The head is 14 characters and the tail 3 + 24 = 27, so a target of 511 gets 470 letters
        // of padding. The length must be at least 41, or the unsigned subtraction wraps.
        return head + std::string(length - head.size() - tail.size(), 'a') + tail;
    };
    // The target is kept up to 511 characters. At 512 the cut takes the last character of the
    // token, leaving 23 of 24, and at 900 it falls inside the padding, so no token is left at all.
    std::vector<Case> cases = {
        {"token", test::get("/api/status?t=" + t), 200, ""},
        {"after another parameter", test::get("/api/status?x=1&t=" + t), 200, ""},
        {"before another parameter", test::get("/api/status?t=" + t + "&x=1"), 200, ""},
        {"no query", test::get("/api/status"), 403, "forbidden: bad token"},
        {"empty query", test::get("/api/status?"), 403, "forbidden: bad token"},
        {"empty token", test::get("/api/status?t="), 403, "forbidden: bad token"},
        {"wrong token", test::get("/api/status?t=" + std::string(24, 'a')), 403, "forbidden: bad token"},
        {"longer token", test::get("/api/status?t=" + t + "x"), 403, "forbidden: bad token"},
        {"shorter token", test::get("/api/status?t=" + t.substr(1)), 403, "forbidden: bad token"},
        {"inside another value", test::get("/api/status?xt=" + t), 403, "forbidden: bad token"},
        {"result needs it too", test::get("/api/result?t=x"), 403, "forbidden: bad token"},
        {"start needs it too", test::post("/api/start?mode=share", "x"), 403, "forbidden: bad token"},
        {"target of 511 keeps the token", test::get(padded(511)), 200, ""},
        {"target of 512 loses its last character", test::get(padded(512)), 403, "forbidden: bad token"},
        {"token far beyond the cut", test::get(padded(900)), 403, "forbidden: bad token"},
        {"the page needs none", test::get("/"), 200, ""},
        {"/api without slash: no check, no route", test::get("/api?t=x"), 404, "not found"},
    };
    if (caseDiffers) cases.push_back({"case matters", test::get("/api/status?t=" + upper), 403, ""});
    runCases(cases);
}

TEST(LocalServer, RoutesAnswerWithTheirHeads) {
    const std::string port = std::to_string(service().port);
    // A known path with the wrong method gets the same 404 as an unknown path; there is no
    // separate answer for the method.
    runCases({
        {"HEAD /", "HEAD / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 404, "not found"},
        {"GET /api/start", test::get(test::withToken("/api/start")), 404, "not found"},
        {"POST /", test::post("/", "x"), 404, "not found"},
        {"unknown path", test::get("/nothing"), 404, "not found"},
        {"status is GET only", test::post(test::withToken("/api/status"), "x"), 404, "not found"},
        {"long method cut", "OPTIONSXYZ / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 404, "not found"},
        // Any path beginning with /api/start reaches the start handler, which then asks for a length.
        {"POST /api/startnow", "POST " + test::withToken("/api/startnow") + " HTTP/1.1\r\n" + test::hostLine() + "\r\n",
         411, "missing content-length"},
    });

    // The query is no part of the route: /index.html with a parameter still gives the page, and
    // needs no token.
    Reply page = exchange(test::get("/index.html?x=1"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(test::header(page, "Content-Type"), "text/html; charset=utf-8");
    // The size is given explicitly, so the comparison covers all the bytes and does not stop at a
    // zero byte.
    EXPECT_EQ(page.body, std::string(reinterpret_cast<const char*>(kUiHtml), kUiHtmlSize));
    // The head is compared as one text, so the order of its lines counts too. It keeps the line
    // end of the last header but not the blank line after it.
    EXPECT_EQ(page.head, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                             std::to_string(kUiHtmlSize) + "\r\nCache-Control: no-store\r\nConnection: close\r\n");

    Reply icon = exchange(test::get("/favicon.ico"));
    // The raw reply is compared to show that nothing follows the blank line: a 204 has no body.
    EXPECT_EQ(icon.raw, "HTTP/1.1 204 No Content\r\nContent-Type: image/x-icon\r\nContent-Length: 0\r\n"
                        "Cache-Control: no-store\r\nConnection: close\r\n\r\n");

    Reply missing = exchange(test::get("/x"));
    EXPECT_EQ(missing.raw, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "Content-Length: 9\r\nCache-Control: no-store\r\nConnection: close\r\n\r\nnot found");
}

TEST(LocalServer, ReasonPhrases) {
    const std::pair<int, const char*> cases[] = {{200, "OK"},
                                                 {204, "No Content"},
                                                 {400, "Bad Request"},
                                                 {403, "Forbidden"},
                                                 {404, "Not Found"},
                                                 {409, "Conflict"},
                                                 {411, "Length Required"},
                                                 {500, "Internal Server Error"},
                                                 {418, "Internal Server Error"}};
    // A code without a phrase of its own falls back to that of 500, as 418 does here.
    for (const auto& [code, phrase] : cases) EXPECT_STREQ(reasonPhrase(code), phrase) << code;
}

TEST(LocalServer, HeadThatDoesNotEndWithinTheLimitIsABadRequest) {
    // The start route is reached (path and checks come from the first line), but the head never ends.
    std::string request = "POST " + test::withToken("/api/start") + " HTTP/1.1\r\n" + test::hostLine() +
                          "X-Padding: " + std::string(20000, 'p') + "\r\n\r\n";
    // The blank line is sent, but only after more than 20000 bytes. The request has no
    // Content-Length either, so a 400 instead of a 411 shows that the unfinished head is found
    // first.
    Reply r = exchange(request);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "bad request");
}

TEST(LocalServer, RequestThatSendsNothingGetsNoAnswer) {
    test::Socket fd = test::connectTo(service().port);
    ASSERT_NE(fd, platform::kInvalidSocket);
    // Only the sending side is closed. The test can still read, and so can tell a closed
    // connection from an answer.
    platform::shutdownSending(fd);
    Reply r = test::readReply(fd);
    platform::closeSocket(fd);
    // Neither answered nor timed out: together the two flags mean that the service closed the
    // connection without writing a reply.
    EXPECT_FALSE(r.answered);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(test::exchange(test::get("/favicon.ico")).status, 204);  // and the service goes on
}

TEST(LocalServer, SilentConnectionIsReleasedByTheTimeOut) {
    // Far shorter than the 10000 the test waits for the drop below, so a service that never lets
    // go shows up as a time-out of the test's own read.
    setConnectionTimeout(400);
    test::Socket silent = test::connectTo(service().port);
    ASSERT_NE(silent, platform::kInvalidSocket);
    // The service lets it go after the time-out, and meanwhile serves others.
    auto later = std::async(std::launch::async, [] { return exchange(test::get("/favicon.ico")); });
    Reply dropped = test::readReply(silent, 10000);
    platform::closeSocket(silent);
    // Both replies must be in before the time-out is put back, since the setting belongs to the
    // service that the other tests share.
    Reply served = later.get();
    setConnectionTimeout(30000);
    EXPECT_FALSE(dropped.answered);
    EXPECT_FALSE(dropped.timedOut) << "the service never closed the silent connection";
    EXPECT_EQ(served.status, 204);
}

// Connections that have sent the first bytes of a request head and then nothing more, as clients that drip a
// byte now and then; none holds a token.
std::vector<test::Socket> openSlowClients(int count) {
    std::vector<test::Socket> slow;
    for (int i = 0; i < count; ++i) {
        test::Socket fd = test::connectTo(service().port);
        if (fd == platform::kInvalidSocket || !test::sendString(fd, "GET /api/st")) {
            // ADD_FAILURE records the failure and goes on; the fatal ASSERT macros return without
            // a value and cannot be used in a function that returns one.
            ADD_FAILURE() << "slow client " << i << " could not connect";
            platform::closeSocket(fd);
            break;
        }
        slow.push_back(fd);
    }
    return slow;
}

// How many of the connections the service has written to or closed: polled together, in one short wait.
int answeredOrClosed(const std::vector<test::Socket>& fds) {
    std::vector<platform::PollItem> items;
    for (test::Socket fd : fds) items.push_back({fd, true, false, false, false});
    if (items.empty() || platform::pollSockets(items.data(), items.size(), 200) <= 0) return 0;
    return static_cast<int>(std::count_if(items.begin(), items.end(), [](const auto& i) { return i.readable; }));
}

TEST(LocalServer, TwoHundredSlowClientsDoNotHoldUpAStatusRequest) {
    std::vector<test::Socket> slow = openSlowClients(200);
    // With fewer clients than 200 the quick answer below would show less than the test claims.
    ASSERT_EQ(slow.size(), 200u);
    // The bound is generous: the answer must come while all of them are held, not after they time out.
    Reply r = exchange(test::get(test::withToken("/api/status")), service().port, 5000);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.timedOut);
    EXPECT_NE(r.body.find("\"state\""), std::string::npos);
    // The request was not let through by giving up the places of the others.
    EXPECT_EQ(answeredOrClosed(slow), 0);
    for (test::Socket fd : slow) platform::closeSocket(fd);
}

TEST(LocalServer, PastTheLimitTheLongestIdleConnectionsMakeRoom) {
    setWaitingLimit(16);
    std::vector<test::Socket> slow = openSlowClients(40);
    Reply r = exchange(test::get(test::withToken("/api/status")), service().port, 5000);
    // Put back before the assertions, so that a fatal one cannot leave the small limit in force
    // for later tests.
    setWaitingLimit(0);
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(slow.size(), 40u);
    // The first to come were dropped unanswered; the last are still held.
    for (size_t i = 0; i < 5; ++i) {
        Reply dropped = test::readReply(slow[i], 2000);
        EXPECT_FALSE(dropped.answered) << i;
        EXPECT_FALSE(dropped.timedOut) << "the oldest idle connection " << i << " was kept";
    }
    EXPECT_EQ(answeredOrClosed(std::vector<test::Socket>(slow.end() - 5, slow.end())), 0);
    // The dropped ones are closed here too: the service ended only its own side, and the test
    // still holds these sockets.
    for (test::Socket fd : slow) platform::closeSocket(fd);
}

// Connections whose heads are read in one round of the loop keep the order they came in, however the round
// happens to visit them: a crowd read at once must not make the newest look the longest idle.
TEST(LocalServer, ConnectionsReadTogetherAreDroppedOldestFirst) {
    setWaitingLimit(16);
    std::vector<test::Socket> first;
    for (int i = 0; i < 10; ++i) first.push_back(test::connectTo(service().port));
    // Once this is answered, the ten before it have been accepted; then all ten speak at once.
    EXPECT_EQ(exchange(test::get(test::withToken("/api/status")), service().port, 5000).status, 200);
    for (test::Socket fd : first) EXPECT_TRUE(test::sendString(fd, "GET /api/st"));
    // Gives the loop time to read the ten heads before newer connections arrive and push past the
    // limit.
    platform::sleepMilliseconds(50);
    std::vector<test::Socket> later = openSlowClients(7);  // the 17th connection takes one place
    EXPECT_EQ(exchange(test::get(test::withToken("/api/status")), service().port, 5000).status, 200);
    setWaitingLimit(0);
    // Only the two ends of the ten are checked. The status request also needs a place, so the
    // second oldest may go as well, while the tenth is far from its turn.
    Reply oldest = test::readReply(first[0], 2000);
    EXPECT_FALSE(oldest.timedOut) << "the connection that came first was kept";
    EXPECT_EQ(answeredOrClosed(std::vector<test::Socket>(first.end() - 1, first.end())), 0)
        << "a newer connection was dropped before the one that came first";
    for (test::Socket fd : first) platform::closeSocket(fd);
    for (test::Socket fd : later) platform::closeSocket(fd);
}

TEST(LocalServer, TokenComparison) {
    const char* token = "abcdefghijklmnopqrstuvwx";
    EXPECT_TRUE(sameToken(token, 24, token));
    // This differs in the last character and the next in the first, so both ends are compared, and
    // by case.
    EXPECT_FALSE(sameToken("abcdefghijklmnopqrstuvwX", 24, token));
    EXPECT_FALSE(sameToken("Abcdefghijklmnopqrstuvwx", 24, token));
    // A true prefix is refused: 23 matching characters are not the 24 of the token.
    EXPECT_FALSE(sameToken(token, 23, token));
    EXPECT_FALSE(sameToken("", 0, token));
}

TEST(LocalServer, TokenIsTwentyFourCharactersOfTheAlphabet) {
    const std::string& t = service().token;
    // Other tests rely on this length, and on letters and digits alone: they put the token into a
    // target without any escaping.
    ASSERT_EQ(t.size(), 24u);
    for (char c : t) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

TEST(LocalServer, TempDirFollowsTmpdirThenTemp) {
    // The values are copied into strings because setenv and unsetenv may invalidate the pointers
    // that getenv returned.
    const std::string saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    const char* savedTemp = std::getenv("TEMP");
    const std::string keptTemp = savedTemp ? savedTemp : "";
    setenv("TMPDIR", "/a", 1);
    setenv("TEMP", "/b", 1);
    EXPECT_STREQ(tempDir(), "/a");
    // A variable that is set but empty counts as unset: here TMPDIR gives way to TEMP, and below
    // an empty TEMP gives way to /tmp.
    setenv("TMPDIR", "", 1);
    EXPECT_STREQ(tempDir(), "/b");
    unsetenv("TMPDIR");
    setenv("TEMP", "", 1);
    EXPECT_STREQ(tempDir(), "/tmp");
    if (saved.empty())
        unsetenv("TMPDIR");
    else
        setenv("TMPDIR", saved.c_str(), 1);
    // The old pointer serves only to tell whether TEMP was set; the text comes from the copy.
    if (savedTemp)
        setenv("TEMP", keptTemp.c_str(), 1);
    else
        unsetenv("TEMP");
}

}  // namespace
}  // namespace talvo
