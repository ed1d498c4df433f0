// What qzget sends, in-process: the body of -d, --data-raw, --data-binary and --json as
// curl assembles it, the -H words, the name -T appends to a URL, and the request these
// make. The expected bytes are those curl 7.88 sent for the same command lines.

#include "qzget/request.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "http/KvRequest.h"

using namespace qzget;
using QZ_HTTP::KvRequest;

namespace {

// Files by name, "-" for standard input; a name that is not here cannot be read.
FileReader filesOf(std::map<std::string, std::string> const& files) {
    return [files](std::string const& path, std::string& content) {
        auto it = files.find(path);
        if (it == files.end()) return false;
        content = it->second;
        return true;
    };
}

TEST(QzgetRequest, DataAssembly) {
    std::map<std::string, std::string> const files = {
        {"f.txt", "a\r\nb\nc"}, {"-", "in\nput\n"}, {"empty", ""}, {"j.json", "{\n\"x\":1}\n"}};
    struct Case {
        char const* name;
        std::vector<DataPart> parts;
        std::string body;
    };
    Case const cases[] = {
        {"one -d", {{DataPart::Form, "a=1"}}, "a=1"},
        {"two -d joined with &", {{DataPart::Form, "a"}, {DataPart::Form, "b"}}, "a&b"},
        {"-d @file loses CR and LF", {{DataPart::Form, "@f.txt"}}, "abc"},
        {"-d @- reads standard input", {{DataPart::Form, "@-"}}, "input"},
        {"--data-binary @file as it is", {{DataPart::Binary, "@f.txt"}}, "a\r\nb\nc"},
        {"--data-raw keeps the @", {{DataPart::Form, "x"}, {DataPart::Raw, "@f.txt"}}, "x&@f.txt"},
        {"--json pieces follow directly",
         {{DataPart::Json, "{\"a\":1}"}, {DataPart::Json, "{\"b\":2}"}},
         "{\"a\":1}{\"b\":2}"},
        {"--json @file as it is", {{DataPart::Json, "@j.json"}}, "{\n\"x\":1}\n"},
        {"-d after --json takes &", {{DataPart::Json, "j"}, {DataPart::Form, "f"}}, "j&f"},
        {"an empty -d", {{DataPart::Form, ""}}, ""},
        {"empty pieces still joined", {{DataPart::Form, ""}, {DataPart::Form, ""}}, "&"},
        {"an empty file", {{DataPart::Binary, "@empty"}}, ""},
        {"text with CR and LF kept without @", {{DataPart::Form, "a\nb"}}, "a\nb"},
        {"no parts", {}, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = "stale", failed;
        ASSERT_TRUE(assembleData(c.parts, filesOf(files), body, failed));
        EXPECT_EQ(c.body, body);
        EXPECT_EQ("", failed);
    }
    std::string body, failed;
    EXPECT_FALSE(assembleData({{DataPart::Form, "a"}, {DataPart::Binary, "@missing"}},
                              filesOf(files), body, failed));
    EXPECT_EQ("missing", failed);
}

TEST(QzgetRequest, HeaderWords) {
    struct Case {
        char const* word;
        HeaderWord kind;
        char const* name;
        char const* value;
        bool remove;
    };
    Case const cases[] = {
        {"X-Token: abc", HeaderWord::Line, "X-Token", "abc", false},
        {"X-Token:abc", HeaderWord::Line, "X-Token", "abc", false},
        {"X-Token: \t a b ", HeaderWord::Line, "X-Token", "a b ", false},
        {"Authorization: Bearer t0k.en", HeaderWord::Line, "Authorization", "Bearer t0k.en", false},
        {"X-Colon: a:b", HeaderWord::Line, "X-Colon", "a:b", false},
        {"Host: example.org", HeaderWord::Line, "Host", "example.org", false},
        {"User-Agent:", HeaderWord::Line, "User-Agent", "", true},
        {"Accept:  ", HeaderWord::Line, "Accept", "", true},
        {"X-Empty;", HeaderWord::Line, "X-Empty", "", false},
        {"Bogus", HeaderWord::Ignored, "", "", false},
        {"X-B;x", HeaderWord::Ignored, "", "", false},
        {": value", HeaderWord::Refused, "", "", false},
        {"Bad Name: v", HeaderWord::Refused, "", "", false},
        {"X(: v", HeaderWord::Refused, "", "", false},
        {"X-A: a\r\nInjected: 1", HeaderWord::Refused, "", "", false},
        {"X-A: a\nb", HeaderWord::Refused, "", "", false},
        {"Content-Length: 5", HeaderWord::Refused, "", "", false},
        {"transfer-encoding: chunked", HeaderWord::Refused, "", "", false},
        {"Connection: close", HeaderWord::Refused, "", "", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.word);
        HeaderLine line;
        HeaderWord kind = parseHeaderLine(c.word, line);
        EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(kind));
        if (kind != HeaderWord::Line) continue;
        EXPECT_EQ(c.name, line.name);
        EXPECT_EQ(c.value, line.value);
        EXPECT_EQ(c.remove, line.remove);
    }
}

TEST(QzgetRequest, UploadTarget) {
    struct Case {
        char const* rest;
        char const* file;
        char const* target;
    };
    Case const cases[] = {
        {"/up/", "f.txt", "/up/f.txt"},
        {"/", "f.txt", "/f.txt"},  // "http://h" and "http://h/"
        {"/", "sp ace.txt", "/sp%20ace.txt"},
        {"/", "dir/sub/n.bin", "/n.bin"},
        {"/", "a+b&c~d_e-f.g", "/a%2Bb%26c~d_e-f.g"},
        {"/", "caf\xc3\xa9", "/caf%C3%A9"},
        {"/up/?x=1", "f.txt", "/up/f.txt?x=1"},
        {"/up/name", "f.txt", "/up/name"},
        {"/up?dir/", "f.txt", "/up?dir/"},
        {"/dir/", "-", "/dir/"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.rest) + " " + c.file);
        EXPECT_EQ(c.target, uploadTarget(c.rest, c.file));
    }
}

std::vector<HeaderLine> lines(std::vector<std::string> const& words) {
    std::vector<HeaderLine> out;
    for (std::string const& word : words) {
        HeaderLine line;
        EXPECT_EQ(static_cast<int>(HeaderWord::Line), static_cast<int>(parseHeaderLine(word, line)))
            << word;
        out.push_back(line);
    }
    return out;
}

// The caller's lines of a request as "Name: value" texts, in order.
std::vector<std::string> requestLines(KvRequest const& request) {
    std::vector<std::string> out;
    for (int i = 0; i < request.getHeaderCount(); ++i)
        out.push_back(std::string(request.getHeaderName(i).c_str()) + ": " +
                      request.getHeaderValue(i).c_str());
    return out;
}

TEST(QzgetRequest, Plans) {
    struct Case {
        char const* name;
        std::string method;
        bool head;
        bool hasData;
        std::string data;
        bool json;
        std::string upload;
        std::vector<std::string> headers;
        char const* expectMethod;
        std::vector<std::string> expectLines;
        KvRequest::BodyKind bodyKind;
        std::string body;  // of a memory body
    };
    Case const cases[] = {
        {"plain", "", false, false, "", false, "", {}, "GET", {}, KvRequest::BodyNone, ""},
        {"-I", "", true, false, "", false, "", {}, "HEAD", {}, KvRequest::BodyNone, ""},
        {"-X",
         "PATCH",
         false,
         false,
         "",
         false,
         "",
         {"X-A: 1"},
         "PATCH",
         {"X-A: 1"},
         KvRequest::BodyNone,
         ""},
        {"-d",
         "",
         false,
         true,
         "a&b",
         false,
         "",
         {},
         "POST",
         {"Content-Type: application/x-www-form-urlencoded"},
         KvRequest::BodyMemory,
         "a&b"},
        {"-d empty",
         "",
         false,
         true,
         "",
         false,
         "",
         {},
         "POST",
         {"Content-Type: application/x-www-form-urlencoded"},
         KvRequest::BodyMemory,
         ""},
        {"-d with -X PUT",
         "PUT",
         false,
         true,
         "x",
         false,
         "",
         {},
         "PUT",
         {"Content-Type: application/x-www-form-urlencoded"},
         KvRequest::BodyMemory,
         "x"},
        {"--json",
         "",
         false,
         true,
         "{}",
         true,
         "",
         {"Authorization: Bearer t"},
         "POST",
         {"Authorization: Bearer t", "Content-Type: application/json", "Accept: application/json"},
         KvRequest::BodyMemory,
         "{}"},
        {"--json with the caller's Content-Type",
         "",
         false,
         true,
         "{}",
         true,
         "",
         {"Content-Type: text/plain"},
         "POST",
         {"Content-Type: text/plain", "Accept: application/json"},
         KvRequest::BodyMemory,
         "{}"},
        {"-d with the caller's content-type",
         "",
         false,
         true,
         "x",
         false,
         "",
         {"content-type: text/csv"},
         "POST",
         {"content-type: text/csv"},
         KvRequest::BodyMemory,
         "x"},
        {"-T -", "", false, false, "", false, "-", {}, "PUT", {}, KvRequest::BodySource, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        RequestPlan plan =
            planRequest(c.method, c.head, c.hasData, c.data, c.json, c.upload, lines(c.headers));
        KvRequest request(QZ_HTTP::KvSimpleString("http://h/"));
        ASSERT_TRUE(applyPlan(plan, request));
        EXPECT_STREQ(c.expectMethod, request.getMethod().c_str());
        EXPECT_EQ(c.expectLines, requestLines(request));
        EXPECT_EQ(c.bodyKind, request.getBodyKind());
        if (c.bodyKind == KvRequest::BodyMemory) {
            ASSERT_EQ(static_cast<long long>(c.body.size()), request.getBodyLength());
            EXPECT_EQ(c.body, std::string(request.getBodyData(), c.body.size()));
        }
        if (c.bodyKind == KvRequest::BodySource) {
            EXPECT_EQ(-1, request.getBodyLength());
        }
    }
}

// "-H Name:" takes the library's own line away; -T FILE is a PUT of that file, and one
// that cannot be opened makes no request.
TEST(QzgetRequest, RemovedLinesAndUploadFiles) {
    KvRequest request(QZ_HTTP::KvSimpleString("http://h/"));
    ASSERT_TRUE(
        applyPlan(planRequest("", false, false, "", false, "", lines({"User-Agent:"})), request));
    EXPECT_TRUE(request.isRemoved("User-Agent"));
    EXPECT_EQ(0, request.getHeaderCount());

    std::string const path = ::testing::TempDir() + "qzget_upload_plan.bin";
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, file);
    std::fputs("12345", file);
    std::fclose(file);
    KvRequest put(QZ_HTTP::KvSimpleString("http://h/"));
    ASSERT_TRUE(applyPlan(planRequest("", false, false, "", false, path, {}), put));
    EXPECT_STREQ("PUT", put.getMethod().c_str());
    EXPECT_EQ(KvRequest::BodyFile, put.getBodyKind());
    EXPECT_EQ(5, put.getBodyLength());
    std::remove(path.c_str());

    KvRequest missing(QZ_HTTP::KvSimpleString("http://h/"));
    EXPECT_FALSE(applyPlan(planRequest("", false, false, "", false, path, {}), missing));
}

}  // namespace
