/*
 * Turns command-line words into an HTTP request in two stages. First, plain values are made:
 * assembleData joins the data parts into one body, parseHeaderLine splits header words,
 * uploadTarget completes an upload's URL, and planRequest settles method, headers and body source
 * in a RequestPlan. planRequest opens no file and touches no KvRequest, so its choices can be
 * checked alone. applyPlan then carries the plan out on a KvRequest and stops at the first step
 * that is refused.
 */
#include "qzget/request.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "qzget/text.h"

using QZ_HTTP::KvRequest;

namespace qzget {

namespace {

// Names are compared without regard to case. A line that asks for removal counts too, so
// "Content-Type:" also keeps planRequest from adding its default.
bool hasLine(std::vector<HeaderLine> const& lines, char const* name) {
    for (HeaderLine const& line : lines)
        if (lower(line.name) == lower(name)) return true;
    return false;
}

// Standard input to its end.
long readStdin(char* buf, size_t room) {
    // A read interrupted by a signal is tried again. A result of 0 is the end of input, and a read
    // may return less than room.
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, room);
        if (n >= 0) return static_cast<long>(n);
        if (errno != EINTR) return -1;
    }
}

}  // namespace

bool readWholeFile(std::string const& path, std::string& content) {
    FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    content.clear();
    char block[16384];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, file)) > 0) content.append(block, n);
    // fread returns 0 both at the end and on an error; ferror tells them apart and must be asked
    // before fclose.
    bool ok = std::ferror(file) == 0;
    if (file != stdin) std::fclose(file);
    return ok;
}

bool assembleData(std::vector<DataPart> const& parts, FileReader const& read, std::string& body,
                  std::string& failedFile) {
    body.clear();
    bool first = true;
    for (DataPart const& part : parts) {
        std::string piece = part.text;
        // A leading '@' names a file to read, except in a Raw part, where it is ordinary data.
        if (part.kind != DataPart::Raw && !piece.empty() && piece[0] == '@') {
            std::string const path = piece.substr(1);
            if (!read(path, piece)) {
                failedFile = path;
                return false;
            }
            if (part.kind == DataPart::Form) {
                std::string kept;
                // Form data from a file loses its line breaks, so a file holding "a=1" and a
                // newline adds just "a=1". The other kinds keep the file's bytes as they are.
                for (char c : piece)
                    if (c != '\r' && c != '\n') kept += c;
                piece = kept;
            }
        }
        // "a=1" and "b=2" give "a=1&b=2", while Json parts are joined with nothing between.
        // Testing first rather than an empty body keeps the '&' after an empty first part.
        if (!first && part.kind != DataPart::Json) body += '&';
        body += piece;
        first = false;
    }
    return true;
}

HeaderWord parseHeaderLine(std::string const& word, HeaderLine& line) {
    // Whichever separator comes first decides: "X-Time: 1;2" splits at the colon and keeps "1;2"
    // as its value.
    size_t sep = word.find_first_of(":;");
    if (sep == std::string::npos) return HeaderWord::Ignored;
    line = HeaderLine();
    line.name = word.substr(0, sep);
    std::string value = word.substr(sep + 1);
    size_t start = value.find_first_not_of(" \t");
    value = start == std::string::npos ? "" : value.substr(start);
    if (word[sep] == ';') {
        // "Name;" is the empty line; anything after the ';' makes no header of curl's.
        if (!value.empty()) return HeaderWord::Ignored;
    } else {
        // "Accept:" with nothing or only blanks after it asks for the header's removal, whereas
        // "Accept;" sends it with an empty value.
        line.remove = value.empty();
    }
    line.value = value;
    bool good = KvRequest::isToken(line.name.c_str()) &&
                KvRequest::isFieldValue(line.value.data(), line.value.size()) &&
                !KvRequest::isLibraryOnly(line.name.c_str());
    return good ? HeaderWord::Line : HeaderWord::Refused;
}

std::string uploadTarget(std::string const& rest, std::string const& file) {
    size_t query = rest.find('?');
    std::string path = rest.substr(0, query);
    // Only a path ending in '/' gets the file's name: "/up/?v=1" with "dir/a b.txt" becomes
    // "/up/a%20b.txt?v=1". Standard input has no name to add.
    if (file == "-" || path.empty() || path.back() != '/') return rest;
    // Without a '/', rfind gives npos, and adding 1 wraps to 0, so the whole text is the name.
    std::string name = file.substr(file.rfind('/') + 1);
    static char const hex[] = "0123456789ABCDEF";
    std::string escaped;
    // The bytes must be unsigned: a negative char from 0x80 up would index outside hex.
    for (unsigned char c : name) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            escaped += hex[c >> 4];
            escaped += hex[c & 0x0f];
        }
    }
    return path + escaped + (query == std::string::npos ? "" : rest.substr(query));
}

RequestPlan planRequest(std::string const& method, bool head, bool hasData, std::string const& data,
                        bool json, std::string const& upload,
                        std::vector<HeaderLine> const& headers) {
    RequestPlan plan;
    plan.method = "GET";
    plan.lines = headers;
    // The order of the tests settles conflicts: head wins over an upload, and an upload over data.
    // The loser adds neither a body nor default headers.
    if (head) {
        plan.method = "HEAD";
    } else if (!upload.empty()) {
        plan.method = "PUT";
        plan.body = upload == "-" ? RequestPlan::Stdin : RequestPlan::File;
        plan.bodyFile = upload;
    } else if (hasData) {
        plan.method = "POST";
        plan.body = RequestPlan::Memory;
        plan.bodyText = data;
        if (!hasLine(headers, "Content-Type")) {
            HeaderLine type;
            type.name = "Content-Type";
            type.value = json ? "application/json" : "application/x-www-form-urlencoded";
            plan.lines.push_back(type);
        }
        if (json && !hasLine(headers, "Accept")) {
            HeaderLine accept;
            accept.name = "Accept";
            accept.value = "application/json";
            plan.lines.push_back(accept);
        }
    }
    // An explicit method replaces only the verb; the body and headers chosen above stay.
    if (!method.empty()) plan.method = method;
    return plan;
}

bool applyPlan(RequestPlan const& plan, KvRequest& request) {
    if (request.setMethod(plan.method.c_str()) == 0) return false;
    for (HeaderLine const& line : plan.lines) {
        // A null value marks removal. Other lines are added rather than set, so a name given twice
        // is passed on twice.
        int ok = line.remove ? request.setHeader(line.name.c_str(), nullptr)
                             : request.addHeader(line.name.c_str(), line.value.c_str());
        if (ok == 0) return false;
    }
    switch (plan.body) {
        case RequestPlan::NoBody:
            request.clearBody();
            break;
        case RequestPlan::Memory:
            request.setBody(plan.bodyText.data(), plan.bodyText.size());
            break;
        case RequestPlan::File:
            if (request.setBodyFile(plan.bodyFile.c_str()) == 0) return false;
            break;
        case RequestPlan::Stdin:
            // The length of standard input is not known ahead, so the size given is -1 and
            // readStdin supplies the bytes.
            request.setBodySource(readStdin, -1);
            break;
    }
    return true;
}

}  // namespace qzget
