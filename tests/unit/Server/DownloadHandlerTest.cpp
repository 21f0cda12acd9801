// The handler through a real server on a loopback port, answer byte for byte.
#include <regex>

#include <gmock/gmock.h>

#include "bases/Kernel/Errors.hpp"
#include "unit/Server/ServerFixture.hpp"

namespace pwg::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string PREFIX = std::string("/") + UID;

TEST_F(ServerTest, FileAnswersFollowTheRangeRules) {
    testing::internal::CaptureStdout();
    startServer();
    const std::string size = std::to_string(sharedContent.size());
    struct Case {
        std::optional<std::string> range;
        int status;
        std::size_t start;
        std::size_t length;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 200, 0, 5000},
        {"bytes=0-0", 206, 0, 1},
        {"bytes=100-", 206, 100, 4900},
        {"bytes=4999-4999", 206, 4999, 1},
        {"bytes=0-99999999", 206, 0, 5000},
        {"bytes=10-20", 206, 10, 11},
        {"items; bytes=7-8", 206, 7, 2},  // the unit may stand anywhere in the value
        {"bytes=-500", 416, 0, 0},
        {"bytes=0-10,20-30", 416, 0, 0},
        {"bytes=a-b", 416, 0, 0},
        {"bytes= 1-2", 416, 0, 0},
        {"", 416, 0, 0},
        {"bytes=5000-", 416, 0, 0},
        {"bytes=5000-6000", 416, 0, 0},
        {"bytes=10-5", 416, 0, 0},
        {"bytes=99999999999999999999999-", 416, 0, 0},
        {"Bytes=1-2", 416, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range.value_or("(no Range)"));
        std::vector<std::string> headers;
        if (c.range) headers.push_back("Range: " + *c.range);
        const auto response = get(PREFIX + "/download", headers);
        ASSERT_EQ(response.status(), c.status);
        if (c.status == 416) {
            EXPECT_EQ(response.statusLine, "HTTP/1.1 416 Range Not Satisfiable");
            EXPECT_THAT(response.headerNames(),
                        ElementsAre("Date", "Last-Modified", "Accept-Ranges", "ETag"));
            EXPECT_EQ(response.body, "");
            continue;
        }
        EXPECT_EQ(response.body, sharedContent.substr(c.start, c.length));
        EXPECT_THAT(response.headerNames(),
                    ElementsAre("Date", "Content-Length", "Content-Range", "Content-type",
                                "Content-Disposition", "Last-Modified", "Connection",
                                "Accept-Ranges", "ETag"));
        EXPECT_EQ(response.header("Content-Length"), std::to_string(c.length));
        EXPECT_EQ(response.header("Content-Range"), "bytes " + std::to_string(c.start) + "-" +
                                                        std::to_string(c.start + c.length - 1) +
                                                        "/" + size);
        EXPECT_EQ(response.header("Content-type"), "application/octet-stream");
        EXPECT_EQ(response.header("Content-Disposition"),
                  "attachment; filename=\"report 2024 \u00fc.bin\"; "
                  "filename*=UTF-8''report%202024%20%C3%BC.bin");
    }
    // Whole downloads only: the plain GET and 0-99999999 (the first byte to
    // the last) count one each; the other ranges together leave bytes 1-6
    // and 21-99 unsent.
    const int completed = 2;
    EXPECT_TRUE(waitForDownloads(completed));
    stopServer();
    const std::string out = testing::internal::GetCapturedStdout();
    // Every GET of the file passed the start hook, the refused ones included;
    // only whole downloads were counted.
    std::size_t starts = 0;
    for (auto pos = out.find("] Downloading by user"); pos != std::string::npos;
         pos = out.find("] Downloading by user", pos + 1))
        ++starts;
    EXPECT_EQ(starts, cases.size());
    EXPECT_EQ(server->downloadCount(), completed);
    EXPECT_THAT(out, HasSubstr("File sending is complete. Please wait for the recipient to finish "
                               "downloading before you close the application.\n\n"));
}

TEST_F(ServerTest, CommonHeadersAreExact) {
    std::filesystem::last_write_time(dir.path() / "share" / fileName,
                                     std::filesystem::file_time_type::clock::now() -
                                         std::chrono::hours(48));
    startServer();
    const auto file = get(PREFIX + "/download");
    const auto image = get("/static/Logo.png");
    const auto missing = get(PREFIX + "/nothing");
    EXPECT_EQ(file.statusLine, "HTTP/1.1 200 OK");
    const std::regex httpDate(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} )"
                              R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} )"
                              R"(\d{2}:\d{2}:\d{2} GMT)");
    const std::regex quotedUuid(
        R"("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")");
    for (const auto* response : {&file, &image, &missing}) {
        SCOPED_TRACE(response->statusLine);
        EXPECT_EQ(response->headers.front().first, "Date");
        EXPECT_TRUE(std::regex_match(*response->header("Date"), httpDate));
        EXPECT_FALSE(response->header("Server"));
        const auto names = response->headerNames();
        EXPECT_EQ(std::count(names.begin(), names.end(), "Last-Modified"), 1);
        EXPECT_TRUE(std::regex_match(response->header("Last-Modified").value_or(""), httpDate));
        const auto& tail = response->headers;
        ASSERT_GE(tail.size(), 2u);
        EXPECT_EQ(tail[tail.size() - 2],
                  (std::pair<std::string, std::string>{"Accept-Ranges", "bytes"}));
        EXPECT_EQ(tail.back().first, "ETag");
        EXPECT_TRUE(std::regex_match(tail.back().second, quotedUuid));
    }
    // The file's own time, not the time of the answer: resuming tools compare it.
    EXPECT_NE(file.header("Last-Modified"), file.header("Date"));
    // One ETag for the whole program run, whatever the resource.
    EXPECT_EQ(file.header("ETag"), image.header("ETag"));
}

TEST_F(ServerTest, HeadOfTheFileSendsHeadersOnly) {
    testing::internal::CaptureStdout();
    startServer();
    const auto response =
        roundTrip(port, requestText("HEAD", PREFIX + "/download", {"Range: bytes=1-2"}));
    stopServer();
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(response.status(), 200);
    EXPECT_THAT(response.headerNames(),
                ElementsAre("Date", "Content-Length", "Content-type", "Content-Disposition",
                            "Last-Modified", "Connection", "Accept-Ranges", "ETag"));
    EXPECT_EQ(response.header("Content-Length"), "5000");
    EXPECT_EQ(response.body, "");
    EXPECT_THAT(out, Not(HasSubstr("Downloading by user")));
    EXPECT_EQ(server->downloadCount(), 0);
}

// The link's id is the secret: without it nothing about the share is
// answered, and the answer looks like any missing file's.
TEST_F(ServerTest, NothingButImagesWithoutTheId) {
    startServer();
    writeFile(base / "static" / "save-worker.js", "// worker");
    const std::string browser = "User-Agent: Mozilla/5.0 (X11) Firefox/120.0";
    for (const std::string path :
         {"", "/", "/download", "/offer", "/answer", "/candidate", "/complete", "/debug/log",
          "/save-worker.js", "/static/index.html", "/static/./index.html", "/Ab3dE6gX",
          "/Ab3dE6g/download"}) {
        for (const std::string method : {"GET", "HEAD", "POST"}) {
            for (const bool asBrowser : {false, true}) {
                SCOPED_TRACE(method + " '" + path + "'" + (asBrowser ? " browser" : ""));
                std::vector<std::string> headers;
                if (asBrowser) headers.push_back(browser);
                const auto response =
                    roundTrip(port, requestText(method, path.empty() ? "?x=1" : path + "?x=1",
                                                headers, method == "POST" ? "{}" : ""));
                EXPECT_EQ(response.status(), 404);
                EXPECT_THAT(response.raw, Not(HasSubstr(UID)));
                EXPECT_THAT(response.raw, Not(HasSubstr("report 2024")));
                EXPECT_THAT(response.raw, Not(HasSubstr("5000")));
                if (method == "GET" && asBrowser && !path.starts_with("/static/")) {
                    // The page's own "link not valid" view.
                    EXPECT_THAT(response.body, HasSubstr("const SHARE_STATE = \"invalid\";"));
                } else if (method != "POST") {
                    EXPECT_EQ(response.statusLine, "HTTP/1.1 404 File not found");
                }
            }
        }
    }
    // Images hold no secret and stay reachable.
    EXPECT_EQ(get("/static/Logo.png").status(), 200);
    // Below the link: the page, and HEAD of the signalling paths refused.
    EXPECT_EQ(get(PREFIX + "/static/index.html").status(), 200);
    for (const std::string path : {"/offer", "/answer", "/candidate", "/complete"}) {
        const auto response = roundTrip(port, requestText("HEAD", PREFIX + path));
        EXPECT_EQ(response.status(), 403) << path;
    }
    EXPECT_EQ(roundTrip(port, requestText("HEAD", PREFIX + "/static/index.html")).status(), 404);
    // The page's service worker, whose scope is the folder it comes from: only below the link.
    const auto worker = get(PREFIX + "/save-worker.js");
    EXPECT_EQ(worker.status(), 200);
    EXPECT_EQ(worker.body, "// worker");
    EXPECT_EQ(worker.header("Content-type"), "text/javascript");
}

TEST_F(ServerTest, BrowserRuleChoosesFileOrPage) {
    startServer();
    struct Case {
        std::optional<std::string> agent;
        bool file;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true},
        {"curl/7.88.1", true},
        {"Wget/1.21.3", true},
        {"Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0", false},
        {"Mozilla/5.0 (Windows NT; Windows NT 10.0) WindowsPowerShell/5.1", true},
        {"mozilla/5.0 lower case", true},
    };
    for (const std::string& target : {PREFIX, PREFIX + "/"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(target + " " + c.agent.value_or("(no agent)"));
            std::vector<std::string> headers;
            if (c.agent) headers.push_back("User-Agent: " + *c.agent);
            const auto response = get(target, headers);
            ASSERT_EQ(response.status(), 200);
            // HEAD follows the same rule, with the same headers and no body.
            const auto head = roundTrip(port, requestText("HEAD", target, headers));
            EXPECT_EQ(head.status(), 200);
            EXPECT_EQ(head.body, "");
            EXPECT_EQ(head.header("Content-Length"), response.header("Content-Length"));
            EXPECT_EQ(head.header("Content-type"), response.header("Content-type"));
            if (c.file) {
                EXPECT_EQ(response.body, sharedContent);
                EXPECT_TRUE(head.header("Content-Disposition"));
            } else {
                EXPECT_EQ(response.header("Content-type"), "text/html");
                EXPECT_THAT(response.body, HasSubstr(UID));
            }
        }
    }
    EXPECT_EQ(server->downloadCount(), 10);
}

TEST_F(ServerTest, PageFillsPlaceholdersAndSwitches) {
    struct Case {
        std::string query;
        std::optional<std::string> jsDebug, serverDebug, disableWebRTC;  // environment
        bool enableWebRTC;
        bool debugOn, serverDebugOn, webRTCOff;
    };
    const std::vector<Case> cases = {
        {"", {}, {}, {}, true, false, false, false},
        {"", {}, {}, {}, false, false, false, true},
        {"?webrtc=off", {}, {}, {}, true, false, false, true},
        {"?webrtc=ON", {}, {}, {}, false, false, false, false},
        {"?webrtc=on", {}, {}, "True", true, false, false, false},
        {"?webrtc=maybe", {}, {}, {}, false, false, false, false},  // the query decided
        {"?webrtc=maybe", {}, {}, "True", true, false, false, true},
        {"?webrtc=", {}, {}, {}, false, false, false, true},  // empty: undecided
        {"?debug=yes&debug=no", {}, {}, {}, true, true, false, false},
        {"?debug=Server", {}, {}, {}, true, false, true, false},
        {"?debug=no", "True", {}, {}, true, true, false, false},  // never turns off
        {"", "true", "True", "TRUE", true, false, true, false},   // exact comparisons
    };
    startServer();
    for (const auto& c : cases) {
        SCOPED_TRACE("query '" + c.query + "' enableWebRTC " + std::to_string(c.enableWebRTC));
        ScopedEnv a("JS_DEBUG", c.jsDebug), b("JS_LOG_TO_SERVER_DEBUG", c.serverDebug),
            d("DISABLE_WEBRTC", c.disableWebRTC);
        stopServer();
        startServer(handlerClassOf<DownloadHandler>(), 0, 0, std::nullopt, std::nullopt,
                    c.enableWebRTC);
        const auto response = get(PREFIX + c.query, {"User-Agent: Mozilla/5.0 Firefox"});
        ASSERT_EQ(response.status(), 200);
        const auto& page = response.body;
        EXPECT_EQ(response.header("Content-Length"), std::to_string(page.size()));
        const std::string head =
            std::string("<html><a href=\"/") + UID + "/download\">" + fileName + "</a> 5000 ";
        EXPECT_EQ(page.substr(0, head.size()), head);
        EXPECT_THAT(page, HasSubstr("5000 " + fileName + "\n"));
        EXPECT_THAT(page, HasSubstr(c.debugOn ? "const DEBUG = true;" : "const DEBUG = false;"));
        EXPECT_THAT(page, HasSubstr(c.serverDebugOn ? "const SERVER_DEBUG = true;"
                                                    : "const SERVER_DEBUG = false;"));
        EXPECT_THAT(page, HasSubstr(c.webRTCOff ? "const DISABLE_WEBRTC = true;"
                                                : "const DISABLE_WEBRTC = false;"));
    }
}

TEST_F(ServerTest, PageWithoutTemplateIs500) {
    std::filesystem::remove(base / "static" / "index.html");
    startServer();
    const auto response = get(PREFIX, {"User-Agent: Mozilla/5.0"});
    EXPECT_EQ(response.status(), 500);
    EXPECT_THAT(response.statusLine, HasSubstr("Cannot read the page template"));
    EXPECT_EQ(response.header("Connection"), "close");
    EXPECT_EQ(response.header("Content-Length"), std::to_string(response.body.size()));
}

TEST_F(ServerTest, StaticFolderServesOnlyRegularFilesInside) {
    startServer();
    struct Case {
        std::string method;
        std::string target;
        int status;
    };
    const std::vector<Case> cases = {
        {"GET", "/static/Logo.png", 200},
        {"GET", PREFIX + "/static/Logo.png", 200},
        {"GET", "/static/sub/../Logo.png?v=1", 200},
        {"GET", "/static/sub/inner.txt", 200},
        {"GET", "/static/../secret.txt", 404},
        {"GET", "/static/%2e%2e/secret.txt", 404},
        {"GET", "/static/%2E%2E%2fsecret.txt", 404},
        {"GET", "/static/sub/../../secret.txt", 404},
        {"GET", "/static/link.txt", 404},
        {"GET", "/static/", 404},
        {"GET", "/static/sub", 404},
        {"GET", "/static/sub/", 404},
        {"GET", "/static/Logo.png/", 404},
        {"GET", "/static/missing.png", 404},
        {"GET", "/static/Logo.png%00.txt", 404},
        {"GET", "/secret.txt", 404},
        {"GET", PREFIX + "/secret.txt", 404},
        {"GET", "/static//etc/passwd", 404},
        {"GET", "/static/index.html", 404},  // the template: only filled in, below the link
        {"GET", "/static/sub/../index.html", 404},
        {"HEAD", "/static/Logo.png", 200},
        {"HEAD", PREFIX + "/static/Logo.png", 404},
        {"HEAD", "/static/../secret.txt", 404},
        {"HEAD", "/", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const auto response = roundTrip(port, requestText(c.method, c.target));
        EXPECT_EQ(response.status(), c.status);
        EXPECT_THAT(response.raw, Not(HasSubstr(SECRET_MARKER)));
        if (c.status == 200) {
            const bool inner = c.target.find("inner") != std::string::npos;
            const std::string content = inner ? "inner" : "\x89PNG-logo-bytes";
            EXPECT_EQ(response.body, c.method == "HEAD" ? "" : content);
            EXPECT_EQ(response.header("Content-Length"), std::to_string(content.size()));
            EXPECT_EQ(response.header("Content-type"), inner ? "text/plain" : "image/png");
        } else {
            EXPECT_EQ(response.statusLine, "HTTP/1.1 404 File not found");
        }
    }
}

TEST_F(ServerTest, BasicAuthentication) {
    startServer(handlerClassOf<DownloadHandler>(), 0, 0, "pwg", "pa:ss:word");
    auto basic = [](const std::string& credentials) {
        static constexpr char ALPHABET[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        std::size_t i = 0;
        for (; i + 2 < credentials.size(); i += 3) {
            const unsigned n = (static_cast<unsigned char>(credentials[i]) << 16) |
                               (static_cast<unsigned char>(credentials[i + 1]) << 8) |
                               static_cast<unsigned char>(credentials[i + 2]);
            for (int shift = 18; shift >= 0; shift -= 6) out.push_back(ALPHABET[(n >> shift) & 63]);
        }
        if (credentials.size() - i == 1) {
            const unsigned n = static_cast<unsigned char>(credentials[i]) << 16;
            out += std::string{ALPHABET[(n >> 18) & 63], ALPHABET[(n >> 12) & 63], '=', '='};
        } else if (credentials.size() - i == 2) {
            const unsigned n = (static_cast<unsigned char>(credentials[i]) << 16) |
                               (static_cast<unsigned char>(credentials[i + 1]) << 8);
            out += std::string{ALPHABET[(n >> 18) & 63], ALPHABET[(n >> 12) & 63],
                               ALPHABET[(n >> 6) & 63], '='};
        }
        return "Authorization: Basic " + out;
    };
    struct Case {
        std::optional<std::string> header;
        bool passes;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false},
        {basic("pwg:pa:ss:word"), true},
        {basic("pwg:pa:ss:wor"), false},
        {basic("pwg:pa:ss:wordX"), false},
        {basic("PWG:pa:ss:word"), false},
        {basic("pwgpa"), false},               // no ":"
        {"Authorization: Basic !!!*", false},  // undecodable
        {"Authorization: Basic cHdn", false},  // decodes to "pwg", no ":"
        {"Authorization: basic cHdnOnBhOnNzOndvcmQ=", false},
        {"Authorization: Bearer cHdnOnBhOnNzOndvcmQ=", false},
        {"Authorization: Basic", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("(no header)"));
        std::vector<std::string> headers;
        if (c.header) headers.push_back(*c.header);
        const auto response = get(PREFIX + "/download", headers);
        if (c.passes) {
            EXPECT_EQ(response.status(), 200);
            EXPECT_EQ(response.body, sharedContent);
            continue;
        }
        EXPECT_EQ(response.statusLine, "HTTP/1.1 401 Unauthorized");
        EXPECT_THAT(response.headerNames(), ElementsAre("Date", "WWW-Authenticate", "Content-type",
                                                        "Last-Modified", "Accept-Ranges", "ETag"));
        EXPECT_EQ(response.header("WWW-Authenticate"),
                  "Basic realm=\"Parcelwing Protected Resource\"");
        EXPECT_EQ(response.header("Content-type"), "text/html; charset=utf-8");
        EXPECT_EQ(
            response.body,
            "<h1>401 Unauthorized</h1><p>Authentication required to access this resource.</p>");
    }
    // Every method is guarded, the static folder and the signalling paths too.
    EXPECT_EQ(roundTrip(port, requestText("HEAD", PREFIX + "/download")).status(), 401);
    EXPECT_EQ(roundTrip(port, requestText("POST", PREFIX + "/answer", {}, "{}")).status(), 401);
    EXPECT_EQ(get("/static/Logo.png").status(), 401);
    EXPECT_TRUE(waitForDownloads(1));
}

TEST_F(ServerTest, SignallingAndPostEndpoints) {
    ScopedEnv logOn("JS_LOG_TO_SERVER_DEBUG", "True");
    testing::internal::CaptureStdout();
    startServer();
    auto post = [&](const std::string& path, const std::string& body,
                    std::vector<std::string> headers = {}) {
        return roundTrip(port, requestText("POST", path, headers, body));
    };
    const auto offerAnswer = get(PREFIX + "/offer");
    ASSERT_EQ(offerAnswer.status(), 200) << offerAnswer.body;
    EXPECT_EQ(offerAnswer.header("Content-Type"), "application/json; charset=utf-8");
    const auto offer = nlohmann::ordered_json::parse(offerAnswer.body);
    EXPECT_EQ(offer.at("type"), "offer");
    const std::string peerId = offer.at("peerId");
    EXPECT_THAT(peerId, testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_NE(nlohmann::ordered_json::parse(get(PREFIX + "/offer").body).at("peerId"), peerId);
    const auto polled = get(PREFIX + "/candidate?peer=" + peerId);
    EXPECT_TRUE(polled.status() == 200 || polled.status() == 204) << polled.statusLine;
    const auto missing = get(PREFIX + "/candidate");
    EXPECT_EQ(missing.statusLine, "HTTP/1.1 404 Missing peer parameter");
    EXPECT_EQ(get(PREFIX + "/candidate?peer=").statusLine, "HTTP/1.1 404 Missing peer parameter");
    EXPECT_EQ(get(PREFIX + "/candidate?peer=abc").statusLine, "HTTP/1.1 404 Unknown peer");

    for (const std::string path : {"/answer", "/candidate", "/complete"}) {
        for (const std::string body : {"", "{}", R"({"peerId": "0123"})"}) {
            const auto response = post(PREFIX + path, body);
            EXPECT_EQ(response.status(), 200) << path << " " << body;
            EXPECT_EQ(response.body, "skip");
            EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(response.header("Content-Length"), "4");
        }
    }
    const auto unmapped = post(PREFIX + "/nothing", "{}");
    EXPECT_EQ(unmapped.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(unmapped.header("Content-Length"), std::to_string(unmapped.body.size()));

    const std::string record =
        R"({"category": "RTC", "message": "hello", "timestamp": "T1", "sessionId": "abcdefghij"})";
    const auto logged = post(PREFIX + "/debug/log", record, {"User-Agent: TestAgent/1"});
    EXPECT_EQ(logged.status(), 200);
    EXPECT_EQ(logged.body, R"({"status": "success"})");
    EXPECT_EQ(post(PREFIX + "/debug/log", record).status(), 200);
    EXPECT_EQ(post(PREFIX + "/debug/log", "").status(), 200);
    EXPECT_EQ(post("/debug/log", "{}").status(), 404);  // nothing without the id
    stopServer();
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("[T1] [CLIENT-DEBUG] [RTC] [Session:abcdefgh] hello\n"));
    EXPECT_THAT(out, HasSubstr("[] [CLIENT-DEBUG] [CLIENT] [Session:unknown] \n"));
    const std::string agentLine =
        "[CLIENT-DEBUG] [INFO] [Session:abcdefgh] User-Agent: TestAgent/1";
    EXPECT_EQ(out.find(agentLine), out.rfind(agentLine));
    EXPECT_NE(out.find(agentLine), std::string::npos);
}

TEST_F(ServerTest, DebugLogIsUnknownWhenNotEnabled) {
    ScopedEnv logOff("JS_LOG_TO_SERVER_DEBUG", "true");
    startServer();
    const auto response = roundTrip(port, requestText("POST", PREFIX + "/debug/log", {}, "{}"));
    EXPECT_EQ(response.statusLine, "HTTP/1.1 404 Not Found");
}

// Malformed input gets the named answer or a closed connection, never a
// byte from outside the static folder and the file, and the server goes on.
TEST_F(ServerTest, MalformedRequestsNeverLeakOrStopTheServer) {
    startServer();
    const std::string nul("GET /static/Logo.png\0/../../secret.txt HTTP/1.1\r\n\r\n", 51);
    struct Case {
        std::string name;
        std::string bytes;
        std::vector<int> allowed;  // 0: closed without an answer
    };
    const std::vector<Case> cases = {
        {"garbage request line", "\x16\x03\x01\x02\x00 hello\r\n\r\n", {0}},
        {"empty line only", "\r\n\r\n", {0}},
        {"no version", "GET /\r\n\r\n", {0}},
        {"huge header", "GET / HTTP/1.1\r\nX-Big: " + std::string(200000, 'a') + "\r\n\r\n", {0}},
        {"non-numeric length",
         "POST /" + std::string(UID) + "/answer HTTP/1.1\r\nContent-Length: ten\r\n\r\n{}",
         {0}},
        {"negative length",
         "POST /" + std::string(UID) + "/answer HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
         {0}},
        {"non-JSON body", requestText("POST", PREFIX + "/answer", {}, "not json"), {0}},
        {"non-JSON body, unknown path", requestText("POST", PREFIX + "/nowhere", {}, "{oops"),
         {0}},
        {"non-JSON body without the id", requestText("POST", "/nowhere", {}, "{oops"), {404}},
        {"body cut short", "POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\n{}", {0}},
        {"NUL in path", nul, {0, 400, 404}},
        {"dot-dot in target", requestText("GET", "/../secret.txt"), {404}},
        {"encoded dot-dot", requestText("GET", PREFIX + "/static/%2e%2e/%2e%2e/secret.txt"), {404}},
        {"absolute path", requestText("GET", "/static//work/secret.txt"), {404}},
        {"absolute-form target",
         requestText("GET", "http://127.0.0.1/static/../secret.txt"),
         {0, 404}},
        {"asterisk target", requestText("GET", "*"), {0, 404}},
        {"unknown method", requestText("DELETE", PREFIX + "/download"), {501}},
        {"invalid range", requestText("GET", PREFIX + "/download", {"Range: bytes=--"}), {416}},
        {"range overflow",
         requestText("GET", PREFIX + "/download", {"Range: bytes=0-18446744073709551616"}),
         {206}},
        {"bad percent escapes", requestText("GET", "/static/%zz%4"), {404}},
        {"header without colon", "GET / HTTP/1.1\r\nBroken header\r\n\r\n", {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = roundTrip(port, c.bytes);
        EXPECT_THAT(c.allowed, ::testing::Contains(response.status())) << response.statusLine;
        EXPECT_THAT(response.raw, Not(HasSubstr(SECRET_MARKER)));
    }
    // A client that connects and says nothing, then leaves, is not an error either.
    ::close(connectTo(port));
    const auto after = get(PREFIX + "/download");
    EXPECT_EQ(after.status(), 200);
    EXPECT_EQ(after.body, sharedContent);
}

TEST_F(ServerTest, ClientLeavingMidFileIsReportedAndServingGoesOn) {
    sharedContent = patternBytes(64 * 1024 * 1024);
    writeFile(dir.path() / "share" / fileName, sharedContent);
    testing::internal::CaptureStdout();
    startServer();
    {
        const int fd = connectTo(port);
        const std::string request = requestText("GET", PREFIX + "/download");
        ASSERT_EQ(::send(fd, request.data(), request.size(), 0),
                  static_cast<ssize_t>(request.size()));
        char buffer[4096];
        ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
        // Reset rather than close, so the server's next write fails at once.
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    const auto next = get(PREFIX + "/download", {"Range: bytes=0-9"});
    EXPECT_EQ(next.status(), 206);
    stopServer();
    const auto out = testing::internal::GetCapturedStdout();
    // Where it stopped, never 100 %; and neither fetch alone covers the file.
    EXPECT_THAT(out, testing::ContainsRegex(
                         "#1 via link: Recipient disconnected at [0-9]{1,2} % \\([^)]+ of 67M\\)"));
    EXPECT_EQ(server->downloadCount(), 0);
    EXPECT_THAT(out, HasSubstr("Share ended: 0 downloads completed, 1 transfer interrupted, "));
}

// A handler type derived at run time keeps the base hooks as its "super" and
// may add paths; a start hook that refuses gives 403 with no body.
TEST_F(ServerTest, DerivedHandlerTypesOverrideHooksAndAddPaths) {
    std::vector<std::string> calls;
    std::mutex callsMutex;
    auto record = [&](std::string call) {
        std::lock_guard lock(callsMutex);
        calls.push_back(std::move(call));
    };
    auto derived = deriveHandlerClass(
        handlerClassOf<DownloadHandler>(),
        [&](DownloadHandler& handler, DownloadHandler::DownloadHooks super) {
            handler.postPathMap()["/shutdown"] = [&handler] {
                handler.sendResponse(200);
                handler.endHeaders();
                handler.server().setError();
                handler.server().setStop();
            };
            handler.headPathMap()["/shutdown"] = [&handler] { handler.sendForbidden(); };
            auto hooks = super;
            hooks.start = [&, super](std::uint64_t size) {
                record("start " + std::to_string(size));
                if (handler.query("refuse")) throw PermissionError("refused");
                super.start(size);
            };
            hooks.post = [&, super](std::uint64_t size) {
                record("post " + std::to_string(size));
                super.post(size);
            };
            return hooks;
        });
    testing::internal::CaptureStdout();
    startServer(derived);
    const auto refused = get(PREFIX + "/download?refuse=1");
    EXPECT_EQ(refused.statusLine, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(refused.body, "");
    EXPECT_EQ(get(PREFIX + "/download", {"Range: bytes=10-"}).status(), 206);
    EXPECT_EQ(get(PREFIX + "/download", {"Range: bytes=0-9"}).status(), 206);
    // An added path is one more endpoint that exists only below the link.
    EXPECT_EQ(roundTrip(port, requestText("POST", "/shutdown", {}, "{}")).status(), 404);
    EXPECT_EQ(roundTrip(port, requestText("HEAD", PREFIX + "/shutdown")).status(), 403);
    EXPECT_EQ(roundTrip(port, requestText("POST", PREFIX + "/shutdown", {}, "")).status(), 200);
    // The handler set `error` and `stop`: the server ends and start() fails.
    EXPECT_THROW(waitForStop(), Error);
    testing::internal::GetCapturedStdout();
    // The post hook runs once the two ranges together delivered the file.
    EXPECT_THAT(calls, ElementsAre("start 5000", "start 5000", "start 5000", "post 5000"));
    EXPECT_TRUE(waitForDownloads(1));
}

}  // namespace
}  // namespace pwg::test
