/*
 * Expands a -w format in a single pass from left to right. writeOutText copies plain text, turns
 * escapes into characters and asks variable for each %{name}, which formats the matching field of
 * TransferFacts. The header_json variable goes on to headerJson, which quotes names and values
 * through jsonString. Inserted values are not scanned again, so a "%{" inside a URL or header
 * stays as text.
 */
#include "qzget/writeout.h"

#include <cstdio>

#include "qzget/text.h"

namespace qzget {

namespace {

std::string jsonString(std::string const& text) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up do not compare as negative and fall into the control
    // character branch; they are copied unchanged.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The value of one variable; false when the name is none of them.
bool variable(std::string const& name, TransferFacts const& f, std::string& value) {
    char text[64];
    if (name == "http_code" || name == "response_code") {
        // Zero padding makes a missing response "000".
        std::snprintf(text, sizeof text, "%03d", f.httpCode);
        value = text;
    } else if (name == "http_version") {
        // "1.0" and "1.1", but "2" (and "0" without a response).
        int const v = f.httpVersion;
        // 20 gives "2", 11 gives "1.1" and 0 gives "0".
        value = (v == 0 || v >= 20) ? std::to_string(v / 10)
                                    : std::to_string(v / 10) + "." + std::to_string(v % 10);
    } else if (name == "size_download") {
        value = std::to_string(f.sizeDownload);
    } else if (name == "size_upload") {
        value = std::to_string(f.sizeUpload);
    } else if (name == "url_effective") {
        value = f.urlEffective;
    } else if (name == "content_type") {
        value = f.contentType;
    } else if (name == "num_redirects") {
        value = std::to_string(f.numRedirects);
    } else if (name == "time_total") {
        std::snprintf(text, sizeof text, "%.6f", f.timeTotal);
        value = text;
    } else if (name == "exitcode") {
        value = std::to_string(f.exitCode);
    } else if (name == "header_json") {
        value = headerJson(f.headers);
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::string headerJson(std::vector<std::pair<std::string, std::string>> const& headers) {
    // Names are collected first, without repeats, so that the second pass can gather values of
    // lines that are not adjacent. Two Set-Cookie lines with the values a and b come out as
    // "set-cookie":["a","b"], in their original order.
    std::vector<std::string> names;
    for (auto const& line : headers) {
        std::string name = lower(line.first);
        bool seen = false;
        for (std::string const& n : names) seen = seen || n == name;
        if (!seen) names.push_back(name);
    }
    std::string out = "{";
    for (size_t i = 0; i < names.size(); ++i) {
        out += (i == 0 ? "" : ",\n") + jsonString(names[i]) + ":[";
        bool first = true;
        for (auto const& line : headers) {
            if (lower(line.first) != names[i]) continue;
            out += (first ? "" : ",") + jsonString(line.second);
            first = false;
        }
        out += "]";
    }
    return out + "\n}";
}

std::string writeOutText(std::string const& format, TransferFacts const& facts,
                         std::vector<std::string>& unknown) {
    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        // NUL stands in past the end, so a "%" or backslash in last place matches no pair and is
        // copied as it is.
        char next = i + 1 < format.size() ? format[i + 1] : '\0';
        // Tested before "%{", so "%%{http_code}" yields the literal text "%{http_code}".
        if (c == '%' && next == '%') {
            out += '%';
            ++i;
        } else if (c == '%' && next == '{') {
            size_t close = format.find('}', i + 2);
            if (close == std::string::npos) {
                // An unclosed "%{" is no variable: the rest of the format is copied as it stands,
                // escapes included.
                out += format.substr(i);
                break;
            }
            std::string name = format.substr(i + 2, close - i - 2);
            std::string value;
            if (variable(name, facts, value))
                out += value;
            else
                unknown.push_back(name);
            // The loop's own increment then steps past the brace.
            i = close;
        } else if (c == '\\' && (next == 'n' || next == 'r' || next == 't')) {
            out += next == 'n' ? '\n' : next == 'r' ? '\r' : '\t';
            ++i;
        } else {
            // For a pair that is not known, such as "\x", only the backslash is copied here; the
            // next round handles the "x".
            out += c;
        }
    }
    return out;
}

}  // namespace qzget
