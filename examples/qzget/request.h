// What qzget sends: the method, the header lines of -H, the body of -d, --data-raw,
// --data-binary, --json and -T, and the request these make for one URL.

#ifndef QZGET_REQUEST_H
#define QZGET_REQUEST_H

#include <functional>
#include <string>
#include <vector>

#include "http/KvRequest.h"

namespace qzget {

// One -d, --data-raw, --data-binary or --json word, in command-line order.
struct DataPart {
    enum Kind {
        Form,    // -d: "@FILE" reads FILE ("-": standard input) without its CR and LF bytes
        Raw,     // --data-raw: the text as it is, "@" included
        Binary,  // --data-binary: "@FILE" reads FILE as it is
        Json     // --json: as --data-binary, joined without "&"
    };
    Kind kind;
    std::string text;
};

// Reads a whole file ("-": standard input) into content; false when it cannot.
using FileReader = std::function<bool(std::string const& path, std::string& content)>;

// The reader of the real files.
bool readWholeFile(std::string const& path, std::string& content);

// The body the parts make, as curl makes it: each part read, and the parts joined with
// "&" but for --json parts, which follow what precedes them directly. False (with the
// file's name in failedFile) when a file cannot be read.
bool assembleData(std::vector<DataPart> const& parts, FileReader const& read, std::string& body,
                  std::string& failedFile);

// One -H word taken apart as curl does: "Name: value" adds the line (the spaces after the
// colon dropped), "Name:" with nothing after it removes the library's line of that name,
// "Name;" adds the line with an empty value.
struct HeaderLine {
    std::string name;
    std::string value;
    bool remove = false;
};

enum class HeaderWord {
    Line,     // one of the forms above
    Ignored,  // none of them ("Name" alone, "Name;value"): curl sends nothing for it
    Refused   // a name that is no token, a value with CR, LF or NUL, or a line the library
              // frames itself (Content-Length, Transfer-Encoding, Connection, ...)
};
HeaderWord parseHeaderLine(std::string const& word, HeaderLine& line);

// The file name -T appends to a URL whose path ends in "/" (a URL without a path has
// "/"): the last part of the file's path, escaped but for the unreserved characters. The
// rest (path and query) is returned with the name in place; unchanged for "-" (standard
// input) and for a path that names a file already.
std::string uploadTarget(std::string const& rest, std::string const& file);

// The request of one URL, before its body: what the options say about the method and
// the header lines.
struct RequestPlan {
    std::string method;  // "GET", "HEAD", "POST", "PUT" or that of -X
    std::vector<HeaderLine> lines;
    enum Body { NoBody, Memory, File, Stdin } body = NoBody;
    std::string bodyText;  // Memory: the bytes
    std::string bodyFile;  // File: the path
};

// The request for these settings: -I is HEAD; data makes a POST with its Content-Type
// (application/x-www-form-urlencoded, or application/json with Accept: application/json
// for --json) unless -H sets one; -T FILE is a PUT of the file ("-": standard input, sent
// chunked); -X names the method whatever the others chose. hasData: a -d family word was
// given (an empty body is a body then); upload: the -T file of this URL, or empty.
RequestPlan planRequest(std::string const& method, bool head, bool hasData, std::string const& data,
                        bool json, std::string const& upload,
                        std::vector<HeaderLine> const& headers);

// Puts the plan into request (URL aside). False when the library refuses a line or the
// body file cannot be opened.
bool applyPlan(RequestPlan const& plan, QZ_HTTP::KvRequest& request);

}  // namespace qzget

#endif
