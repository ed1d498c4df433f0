// The README's table of result codes and the library's texts name the same codes.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "download/KvDownloader.h"
#include "download/KvResultText.h"
#include "http/KvHttpURLConnection.h"
#include "http/KvResult.h"

using namespace QZ_HTTP;

namespace {

// The numeric codes in the first column of the table under "## Result codes".
std::set<int> readmeCodes() {
    // If the file cannot be opened, the loop does not run and the set is empty. ReadmeTableIsFound
    // exists for that case, since a loop over an empty set passes.
    std::ifstream in(std::string(QZ_SOURCE_DIR) + "/README.md");
    std::set<int> codes;
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        // A heading of the second level opens or ends the section. "### " does not match, so
        // subsections stay inside it.
        if (line.compare(0, 3, "## ") == 0) inSection = line == "## Result codes";
        if (!inSection || line.compare(0, 2, "| ") != 0) continue;
        size_t end = line.find(" |", 2);
        // For "| 7 | text" the search from position 2 finds the end at 3, and the cell is "7".
        // Cells that are empty or hold anything but digits, such as the table's header, are
        // skipped before stoi could throw.
        std::string cell = line.substr(2, end - 2);
        if (cell.empty() || cell.find_first_not_of("0123456789") != std::string::npos) continue;
        codes.insert(std::stoi(cell));
    }
    return codes;
}

// This relies on the fallback text containing "Unknown"; a real text with that word would count as
// missing.
bool hasText(int code) {
    return std::string(KvGetResultText(code).c_str()).find("Unknown") == std::string::npos;
}

TEST(ResultTable, ReadmeTableIsFound) {
    std::set<int> codes = readmeCodes();
    // The table's first and last library rows, and the two authentication statuses.
    EXPECT_EQ(1u, codes.count(0));
    EXPECT_EQ(1u, codes.count(37));
    EXPECT_EQ(1u, codes.count(401));
    EXPECT_EQ(1u, codes.count(407));
}

TEST(ResultTable, EveryReadmeCodeHasAText) {
    for (int code : readmeCodes()) EXPECT_TRUE(hasText(code)) << code;
}

TEST(ResultTable, EveryLibraryCodeWithATextIsInTheReadme) {
    std::set<int> codes = readmeCodes();
    int withText = 0;
    // The range stops below 100 to keep to the library's codes, as HTTP statuses start there.
    for (int code = 0; code < 100; ++code) {
        if (!hasText(code)) continue;
        ++withText;
        EXPECT_EQ(1u, codes.count(code)) << code << " has a text but no README row";
    }
    // The fixed count notices a text that disappears together with its README row, which the
    // comparison alone would accept. A new code with a text has to raise it.
    EXPECT_EQ(27, withText);
}

// The published names stand for the numbers of the README's table.
TEST(ResultTable, PublishedNamesKeepTheirNumbers) {
    // The numbers are written out so that renumbering a constant fails here, even when the README
    // and the texts were changed along with it.
    struct Name {
        int value;
        int number;
    } const names[] = {
        {KvDownloader::Ok, 0},
        {KvDownloader::ErrAlloc, 1},
        {KvDownloader::ErrURL, 2},
        {KvDownloader::ErrProtocol, 3},
        {KvDownloader::ErrStream, 5},
        {KvDownloader::ErrRead, 7},
        {KvDownloader::ErrReadTimeOut, 13},
        {KvHttpURLConnection::ErrNoResponse, 20},
        {KvHttpURLConnection::ErrConnect, 22},
        {KvHttpURLConnection::ErrSend, 23},
        {KvHttpURLConnection::ErrNoHead, 24},
        {KvHttpURLConnection::ErrBadHead, 25},
        {KvHttpURLConnection::ErrHeadTooLarge, 26},
        {KvHttpURLConnection::ErrTooManyInterim, 27},
        {KvHttpURLConnection::ErrMethod, 28},
        {KvHttpURLConnection::ErrTimeOut, 30},
        {KvHttpURLConnection::ErrTlsHandshake, 31},
        {KvHttpURLConnection::ErrTlsCertificate, 32},
        {KvDownloader::ErrTooManyRedirects, 33},
        {KvDownloader::ErrRangeIgnored, 34},
        {KvDownloader::ErrFile, 35},
        {KvDownloader::ErrStopped, 36},
        {KvDownloader::ErrTooLarge, 37},
        {ResultBadEncoding, 38},
        {ResultDecodedTooLarge, 39},
    };
    std::set<int> codes = readmeCodes();
    for (Name const& n : names) {
        EXPECT_EQ(n.number, n.value);
        EXPECT_EQ(1u, codes.count(n.number)) << n.number;
    }
}

}  // namespace
