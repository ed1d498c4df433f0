/*
 * Supplies compressed responses for decoding tests: from nginx with its gzip filter on, from an
 * Apache process run out of a temporary directory, or as response text assembled around bytes that
 * an encoder program can produce. For Apache, start writes the configuration and settles the port,
 * so url names a reachable address only after it succeeds. The Apache directory lives as long as
 * its object, an encoder's only for the one call.
 */
#include "support/EncodingPeers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/Apache.h"
#include "support/ChunkedCoding.h"

namespace qztest {

namespace {

const std::vector<std::string> kApacheModules = {"mpm_event", "authz_core", "mime",
                                                 "filter",    "deflate",    "brotli"};

// Single quotes keep the shell from interpreting the text; a quote inside closes the string, adds
// an escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string shellQuoted(std::string const& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

void enableNginxGzip(Nginx& nginx) {
    nginx.addServerConfig(
        "    types { text/plain txt; }\n"
        "    gzip on;\n"
        "    gzip_types text/plain;\n"
        "    gzip_min_length 0;\n"
        "    gzip_comp_level 6;");
}

ApacheCompress::ApacheCompress() : m_dir(makeTempDir("qz-apache-compress")) {
    mkdir((m_dir + "/www").c_str(), 0755);
}

ApacheCompress::~ApacheCompress() {
    // The server stops first, since its pid file, logs and docroot lie in the tree being removed.
    stop();
    removeTree(m_dir);
}

std::string ApacheCompress::binary() { return findProgram("apache2"); }

std::string ApacheCompress::missingModules() {
    std::string missing;
    for (std::string const& m : kApacheModules) {
        std::string path = kApacheModuleDir + ("mod_" + m + ".so");
        if (access(path.c_str(), R_OK) != 0) missing += (missing.empty() ? "" : " ") + m;
    }
    return missing;
}

bool ApacheCompress::addFile(std::string const& path, std::string const& bytes) {
    return writeBelow(m_dir + "/www", path, bytes);
}

bool ApacheCompress::start() {
    std::string const program = binary();
    // Checked before launching, since Apache exits on a LoadModule it cannot satisfy.
    if (program.empty() || m_dir.empty() || !missingModules().empty()) return false;
    std::string const d = m_dir;
    std::string text = apacheConfig(d, "127.0.0.1", kApacheModules);
    // With /dev/null as the type table, .txt gets its text/plain from AddType, and that type is
    // what the filter line matches.
    text +=
        "TypesConfig /dev/null\nAddType text/plain .txt\n"
        // br for a request that accepts it, else gzip (each filter skips a response
        // the request does not accept or that is encoded already).
        "AddOutputFilterByType BROTLI_COMPRESS;DEFLATE text/plain\n"
        "<Directory \"" +
        d + "/www\">\nRequire all granted\n</Directory>\n";
    return startApache(m_process, program, d, text, m_port);
}

void ApacheCompress::stop() { m_process.stop(); }

std::string ApacheCompress::url(std::string const& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string ApacheCompress::errorLog() const {
    return readFile(m_dir + "/error.log") + readFile(m_dir + "/stderr.log");
}

// body is sent as given and not checked against lines, so mismatches can be scripted too. A
// 10-byte body with chunkPiece 4 goes out in chunks of 4, 4 and 2.
std::string encodedResponse(std::string const& body, std::vector<std::string> const& lines,
                            size_t chunkPiece) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n";
    for (std::string const& line : lines) head += "Content-Encoding: " + line + "\r\n";
    if (chunkPiece == 0)
        return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return head + "Transfer-Encoding: chunked\r\n\r\n" + chunksOf(body, {chunkPiece}) + "0\r\n\r\n";
}

std::string encodeWithProgram(std::vector<std::string> const& argv, std::string const& data) {
    std::string program = argv.empty() ? std::string() : findProgram(argv[0]);
    if (program.empty()) {
        ADD_FAILURE() << "encoder program missing: " << (argv.empty() ? "" : argv[0]);
        return std::string();
    }
    std::string dir = makeTempDir("qz-encode");
    std::string command = shellQuoted(program);
    for (size_t i = 1; i < argv.size(); ++i) command += " " + shellQuoted(argv[i]);
    command += " <" + shellQuoted(dir + "/in") + " >" + shellQuoted(dir + "/out");
    std::string out;
    // The input file must exist before the shell opens it. If writing it or the command fails, out
    // stays empty; the directory is removed either way.
    if (!writeFile(dir + "/in", data) || std::system(command.c_str()) != 0)
        ADD_FAILURE() << "encoder failed: " << command;
    else
        out = readFile(dir + "/out");
    removeTree(dir);
    return out;
}

}  // namespace qztest
