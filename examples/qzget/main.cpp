// qzget: a command-line downloader on qzhttp, in the manner of curl and wget.
//
//   qzget [options] URL...
//
// Each URL is one request through KvDownloader::perform: GET, or the method, header lines
// and body that -X, -H, -I, -d, --json and -T make. The body of every response is streamed
// to the output in blocks, so any size downloads in constant memory: to standard output,
// or to a file (-o, -O, -J) through a temporary file in the same folder that replaces the
// file only when the download succeeds; -C - appends to the file through
// KvDownloader::save. Each URL is fetched in turn with one downloader; with -Z they run at
// once over the multi interface (KvMulti).
//
// The parts: options (command line, --help), proxy (proxy URLs, environment, no_proxy),
// url (the URL as typed, -O and -J names), request (method, header lines, bodies),
// exitcode (exit codes and their mapping), output (body, -i, -D, -v), meter (progress
// meter), writeout (-w), fetch (one URL, and the URLs in turn), parallel (-Z).

#include <cstdio>
#include <string>

#include "qzget/exitcode.h"
#include "qzget/fetch.h"
#include "qzget/options.h"
#include "qzget/output.h"
#include "qzget/parallel.h"
#include "qzget/request.h"

using namespace qzget;

int main(int argc, char** argv) {
    Options o;
    ParseResult parsed = parseArguments(argc, argv, o);
    for (std::string const& warning : parsed.warnings)
        std::fprintf(stderr, "qzget: warning: %s\n", warning.c_str());
    if (!parsed.ok) {
        std::fprintf(stderr, "qzget: %s\nqzget: try 'qzget --help'\n", parsed.error.c_str());
        return ExitUsage;
    }
    if (o.help || o.version) {
        std::string text = o.help ? helpText() : versionText();
        std::fwrite(text.data(), 1, text.size(), stdout);
        return ExitOk;
    }
    // Files to send are read once, before the first request.
    std::string data, failed;
    if (!assembleData(o.data, readWholeFile, data, failed)) {
        if (!o.silent || o.showError)
            std::fprintf(stderr, "qzget: could not read %s\n", failed.c_str());
        return ExitReadFile;
    }
    if (!o.writeOut.empty() && o.writeOut[0] == '@') {
        std::string const path = o.writeOut.substr(1);
        if (!readWholeFile(path, o.writeOut)) {
            if (!o.silent || o.showError)
                std::fprintf(stderr, "qzget: could not read %s\n", path.c_str());
            return ExitReadFile;
        }
    }
    DumpFile dump;
    if (!o.dumpHeader.empty() && !dump.open(o.dumpHeader)) {
        if (!o.silent || o.showError)
            std::fprintf(stderr, "qzget: could not open %s\n", o.dumpHeader.c_str());
        return ExitWrite;
    }
    // The exit code is that of the last URL to fail: in turn, the last in order; with -Z,
    // the last to end.
    int exitCode = ExitOk;
    if (o.parallel) {
        exitCode = ParallelFetcher(o, data, dump).run();
    } else {
        Fetcher fetcher(o, data, dump);
        for (size_t i = 0; i < o.urls.size(); ++i) {
            int code = fetcher.fetch(i);
            if (code != ExitOk) exitCode = code;
        }
    }
    if (!dump.close() && exitCode == ExitOk) exitCode = ExitWrite;
    return exitCode;
}
