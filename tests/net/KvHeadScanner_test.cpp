// The response-head scanner in memory: each case fed whole, split in two at every
// point, and one byte at a time must end in the same state, with the same head and
// the same count of bytes taken (none past the head).

#include "net/KvHeadScanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/CaseName.h"

using QZ_HTTP::KvHeadScanner;

namespace {

const unsigned int kCap = 64;

struct Outcome {
    KvHeadScanner::State state;
    std::string head;
    size_t taken;
};

// Feeds the pieces in turn, each as far as the scanner takes it.
Outcome scan(std::vector<std::string> const& pieces, unsigned int cap = kCap) {
    KvHeadScanner scanner(cap);
    size_t taken = 0;
    for (std::string const& piece : pieces) {
        size_t n = scanner.feed(piece.data(), piece.size());
        EXPECT_LE(n, piece.size());
        taken += n;
        if (scanner.state() != KvHeadScanner::Scanning) {
            EXPECT_EQ(0u, scanner.feed("x", 1));  // a final state takes nothing more
            break;
        }
        EXPECT_EQ(piece.size(), n);  // while scanning every byte is taken
    }
    QZ_HTTP::KvSimpleString const& h = scanner.head();
    return {scanner.state(), std::string(h.c_str(), h.length()), taken};
}

struct Case {
    char const* name;
    std::string input;
    KvHeadScanner::State state;
    std::string head;  // when Complete
    size_t taken;
};

std::vector<Case> cases() {
    std::string const head = "HTTP/1.1 200 OK\r\nA: b\r\n\r\n";
    std::string const nuls =
        std::string("HTTP/1.1 200 OK\r\nX: ") + std::string(5, '\0') + "\r\n\r\n";
    std::string const atCap = "HTTP/1.1 200 OK\r\nX: " + std::string(kCap - 24, 'a') + "\r\n\r\n";
    // A line ends in CR LF or in a bare LF; the head ends at the first empty line.
    std::string const lf = "HTTP/1.1 200 OK\nA: b\n\n";
    std::string const crlfThenLf = "HTTP/1.1 200 OK\r\nA: b\r\n\n";
    std::string const lfThenCrlf = "HTTP/1.1 200 OK\nA: b\n\r\n";
    std::string const mixed = "HTTP/1.1 200 OK\r\nA: b\nC: d\r\n\r\n";
    std::string const loneCrs = "HTTP/1.1 200 OK\r\nA: b\r\r\n\r\r\n\r\n";
    return {
        {"bare LF head", lf + "BODY\n\n", KvHeadScanner::Complete, lf, lf.size()},
        {"CR LF, then a bare LF empty line", crlfThenLf + "BODY", KvHeadScanner::Complete,
         crlfThenLf, crlfThenLf.size()},
        {"bare LF, then a CR LF empty line", lfThenCrlf + "BODY", KvHeadScanner::Complete,
         lfThenCrlf, lfThenCrlf.size()},
        {"mixed line ends", mixed + "\n\nBODY", KvHeadScanner::Complete, mixed, mixed.size()},
        {"bare LF status line alone", "HTTP/1.1 204 X\n\n\n", KvHeadScanner::Complete,
         "HTTP/1.1 204 X\n\n", 16},
        {"bare LF lines skipped before the head", "\n\n" + lf, KvHeadScanner::Complete, lf,
         lf.size() + 2},
        {"lone CRs do not end a line", loneCrs + "rest", KvHeadScanner::Complete, loneCrs,
         loneCrs.size()},
        {"a line of a lone CR is not empty", "HTTP/1.1 200 OK\n\r\r\nA: b\r\n",
         KvHeadScanner::Scanning, "", 25},
        {"bare CRs only", "HTTP/1.1 200 OK\rA: b\r\r", KvHeadScanner::Scanning, "", 22},
        {"plain head", head, KvHeadScanner::Complete, head, head.size()},
        {"body bytes after the head stay", head + "BODY\r\n\r\n", KvHeadScanner::Complete, head,
         head.size()},
        {"leading line ends are skipped", "\r\n\n\r" + head, KvHeadScanner::Complete, head,
         head.size() + 4},
        {"NUL bytes are kept", nuls, KvHeadScanner::Complete, nuls, nuls.size()},
        {"line ends after the status line are kept", "HTTP/1.0 204 X\r\n\r\n",
         KvHeadScanner::Complete, "HTTP/1.0 204 X\r\n\r\n", 18},
        {"unfinished head", "HTTP/1.1 200 OK\r\nA: b\r\n", KvHeadScanner::Scanning, "", 23},
        {"head of exactly the cap", atCap, KvHeadScanner::Complete, atCap, kCap},
        {"one byte past the cap", "H" + atCap, KvHeadScanner::TooLarge, "", kCap + 1},
        {"skipped line ends count toward the cap", std::string(kCap, '\n') + head,
         KvHeadScanner::TooLarge, "", kCap + 1},
    };
}

// gtest names the case instead of dumping its bytes (padding included, which memcheck flags).
void PrintTo(Case const& c, std::ostream* os) { *os << c.name; }

class HeadScannerCases : public ::testing::TestWithParam<Case> {};

void expectOutcome(Case const& c, Outcome const& o, std::string const& how) {
    SCOPED_TRACE(how);
    EXPECT_EQ(c.state, o.state);
    EXPECT_EQ(c.taken, o.taken);
    if (c.state == KvHeadScanner::Complete) {
        EXPECT_EQ(c.head, o.head);
    } else if (c.state == KvHeadScanner::Scanning) {
        // What was kept is the input without its leading line ends.
        size_t start = c.input.find_first_not_of("\r\n");
        EXPECT_EQ(c.input.substr(start == std::string::npos ? c.input.size() : start), o.head);
    }
}

TEST_P(HeadScannerCases, SameOutcomeWholeSplitAndByteByByte) {
    Case const& c = GetParam();
    expectOutcome(c, scan({c.input}), "whole");
    for (size_t at = 0; at <= c.input.size(); ++at) {
        expectOutcome(c, scan({c.input.substr(0, at), c.input.substr(at)}),
                      "split at " + std::to_string(at));
    }
    std::vector<std::string> bytes;
    for (char ch : c.input) bytes.push_back(std::string(1, ch));
    expectOutcome(c, scan(bytes), "byte by byte");
}

INSTANTIATE_TEST_SUITE_P(Heads, HeadScannerCases, ::testing::ValuesIn(cases()), qztest::CaseName());

// After an interim head the same scanner finds the next one, with a fresh cap.
TEST(HeadScanner, RestartFindsTheNextHead) {
    std::string const interim = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string const final = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
    std::string const wire = interim + "\r\n" + final + "ok";
    KvHeadScanner scanner(static_cast<unsigned int>(final.size() + 2));
    size_t at = scanner.feed(wire.data(), wire.size());
    ASSERT_EQ(KvHeadScanner::Complete, scanner.state());
    EXPECT_EQ(interim.size(), at);
    scanner.restart();
    EXPECT_EQ(KvHeadScanner::Scanning, scanner.state());
    EXPECT_EQ(0u, scanner.head().length());
    at += scanner.feed(wire.data() + at, wire.size() - at);
    ASSERT_EQ(KvHeadScanner::Complete, scanner.state());
    EXPECT_EQ(final, std::string(scanner.head().c_str()));
    EXPECT_EQ("ok", wire.substr(at));
}

}  // namespace
