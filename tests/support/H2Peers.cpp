/*
 * Runs an installed Apache or nghttpd as a child process and works out from its log which
 * connection carried each request. A subclass's start() builds the command line with the
 * placeholder PORT in it, and _start() fills in a free port, launches the program and waits until
 * it listens. Files must be in the temporary directory's www folder to be served. connections()
 * rereads the log until enough requests appear in it, because the server writes it independently
 * of the client.
 */
#include "support/H2Peers.h"

#include <unistd.h>

#include "support/Apache.h"

namespace qztest {

namespace {

// A port picked free can be taken by someone else before the server binds it.
const int kStartAttempts = 3;
// Apache is ready in well under a second, nghttpd at once; room for a loaded machine.
const int kStartWaitMs = 10000;
// How long connections() waits for the log lines of the last requests.
const int kLogWaitMs = 5000;

std::string replaced(std::string s, std::string const& from, std::string const& to) {
    // The search resumes behind the inserted text, so a replacement that contains the pattern is
    // not replaced again. The pattern must not be empty, or the loop would not end.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

}  // namespace

std::vector<std::string> textLines(std::string const& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // Two newlines in a row give end == start and add nothing: "a\n\nb" yields "a" and "b". A
        // last line without a newline still counts.
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

H2Peer::H2Peer(char const* name) : m_dir(makeTempDir(name)) {
    writeBelow(m_dir, "/www/index.html", "index\n");
}

H2Peer::~H2Peer() {
    // The process goes first because its log and its document root are inside the directory.
    m_process.stop();
    removeTree(m_dir);
}

bool H2Peer::addFile(std::string const& path, std::string const& bytes) {
    return writeBelow(m_dir + "/www", path, bytes);
}

std::string H2Peer::url(std::string const& path) const {
    return "https://localhost:" + std::to_string(m_port) + path;
}

bool H2Peer::_start(std::vector<std::string> argv, std::string const& conf,
                    std::string const& text) {
    if (m_dir.empty() || argv[0].empty()) return false;
    // Only a port that does not answer in time leads to another attempt; a failed write or launch
    // returns false at once.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        m_port = freeLoopbackPort();
        std::string const port = std::to_string(m_port);
        // Written anew on each attempt since the port changes; an empty conf means the server
        // takes no configuration file.
        if (!conf.empty() && !writeFile(conf, replaced(text, "PORT", port))) return false;
        std::vector<std::string> args;
        for (std::string const& a : argv) args.push_back(replaced(a, "PORT", port));
        if (!m_process.start(args, m_dir + "/stderr.log")) return false;
        if (m_process.waitForPort(m_port, kStartWaitMs)) return true;
        m_process.stop();
    }
    return false;
}

bool ApacheH2::start(TestCertificates::Files const& identity) {
    std::string const d = m_dir;
    std::string text = apacheConfig(d, "localhost", {"mpm_event", "authz_core", "ssl", "http2"});
    text += "<Directory \"" + d +
            "/www\">\nRequire all granted\n</Directory>\n"
            "Listen 127.0.0.1:PORT https\nSSLEngine on\nSSLCertificateFile " +
            identity.cert + "\nSSLCertificateKeyFile " + identity.key +
            "\nProtocols h2 http/1.1\n" +
            (m_maxStreams > 0 ? "H2MaxSessionStreams " + std::to_string(m_maxStreams) + "\n"
                              : std::string()) +
            "LogFormat \"%{remote}p %H %>s %U\" qzh2\nCustomLog \"" + d + "/access.log\" qzh2\n";
    // FOREGROUND keeps Apache from detaching, so the process that was launched stays the one
    // stop() ends.
    return _start({binary(), "-f", d + "/apache.conf", "-DFOREGROUND"}, d + "/apache.conf", text);
}

// "PORT HTTP/2.0 200 /path": the client's port names the connection.
std::vector<std::string> ApacheH2::connections(size_t requests) const {
    std::vector<std::string> lines;
    for (int waited = 0; waited <= kLogWaitMs; waited += 10) {
        lines = textLines(readFile(m_dir + "/access.log"));
        if (lines.size() >= requests) break;
        usleep(10 * 1000);
    }
    std::vector<std::string> out;
    // The key is the text before the first space: "40312 HTTP/2.0 200 /a" gives "40312". After a
    // timeout the result is shorter than requested.
    for (std::string const& l : lines) out.push_back(l.substr(0, l.find(' ')));
    return out;
}

std::string ApacheH2::logs() const {
    return readFile(m_dir + "/error.log") + readFile(m_dir + "/stderr.log");
}

bool Nghttpd::start(TestCertificates::Files const& identity) {
    std::vector<std::string> argv = {binary(), "-v", "-d", m_dir + "/www", "-a", "127.0.0.1"};
    if (m_maxStreams > 0)
        argv.push_back("--max-concurrent-streams=" + std::to_string(m_maxStreams));
    // nghttpd takes port, key and certificate as positional arguments in this order, after the
    // options.
    argv.insert(argv.end(), {"PORT", identity.key, identity.cert});
    return _start(argv, "", "");
}

// Every request's ":path" line: "[id=N] [ time] recv (stream_id=K) :path: /a".
std::vector<std::string> Nghttpd::connections(size_t requests) const {
    std::vector<std::string> out;
    for (int waited = 0; waited <= kLogWaitMs; waited += 10) {
        // Each round parses the whole log again, so the previous round's matches have to go. A
        // line starting "[id=3] [" contributes "[id=3]".
        out.clear();
        for (std::string const& l : textLines(readFile(m_dir + "/stderr.log")))
            if (l.find(") :path: ") != std::string::npos && l.find(" recv ") != std::string::npos)
                out.push_back(l.substr(0, l.find(']') + 1));
        if (out.size() >= requests) break;
        usleep(10 * 1000);
    }
    return out;
}

std::string Nghttpd::logs() const { return readFile(m_dir + "/stderr.log"); }

}  // namespace qztest
