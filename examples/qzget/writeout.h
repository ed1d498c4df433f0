// The text of -w (--write-out): the format with its %{variable}s filled in from one
// transfer, as curl writes it.

#ifndef QZGET_WRITEOUT_H
#define QZGET_WRITEOUT_H

#include <string>
#include <utility>
#include <vector>

namespace qzget {

// What one transfer gives the variables.
struct TransferFacts {
    int httpCode = 0;     // the final status; 0 when none arrived
    int httpVersion = 0;  // its version as KvResponse::getVersion (20, 11, 10); 0: none
    long long sizeDownload = 0;
    long long sizeUpload = 0;
    std::string urlEffective;
    std::string contentType;
    int numRedirects = 0;
    double timeTotal = 0;
    int exitCode = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // the final head's lines
};

// The format with each %{name} replaced: http_code (three digits), http_version ("2",
// "1.1", "1.0"; "0" when no response arrived, as curl writes them), size_download,
// size_upload, url_effective, content_type, num_redirects, time_total (seconds, six
// decimals), exitcode and header_json; "%%" is "%", "\n", "\r" and "\t" are the control
// characters. An unknown variable writes nothing and its name goes to unknown; any other
// text is copied.
std::string writeOutText(std::string const& format, TransferFacts const& facts,
                         std::vector<std::string>& unknown);

// The final head's lines as curl's %{header_json}: an object whose keys are the lower-case
// names in order of first appearance, each with the array of that name's values, one key
// a line.
std::string headerJson(std::vector<std::pair<std::string, std::string>> const& headers);

}  // namespace qzget

#endif
