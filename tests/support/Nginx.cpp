/*
 * Generates an nginx configuration from stored text and flags, then runs nginx on it as a
 * foreground child process. The configuration setters only store their values, so these take
 * effect at the next start(), which picks a port, writes nginx.conf and waits until the port
 * accepts. url() uses that port and so is meaningful only after start().
 */
#include "support/Nginx.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace qztest {

namespace {

// A port picked free can be taken by someone else before nginx binds it.
const int kStartAttempts = 3;
// nginx is ready in about 10 ms; this leaves room for a loaded machine.
const int kStartWaitMs = 5000;

}  // namespace

Nginx::Nginx() : m_dir(makeTempDir("qz-nginx")) { mkdir(docroot().c_str(), 0755); }

// m_process is destroyed only after this body, so nginx is stopped by hand before its directory
// goes.
Nginx::~Nginx() {
    stop();
    removeTree(m_dir);
}

std::string Nginx::binary() { return findProgram("nginx"); }

bool Nginx::addFile(std::string const& path, std::string const& bytes) {
    return writeBelow(docroot(), path, bytes);
}

void Nginx::addNamedServer(std::string const& serverName, TestCertificates::Files const& identity) {
    m_named.emplace_back(serverName, identity);
}

// The listen lines of a server block: TLS with setTls, [::1] with setIpv6.
std::string Nginx::_listen(bool defaultServer) const {
    std::string options = m_identity.cert.empty() ? "" : " ssl";
    if (m_http2) options += " http2";
    if (defaultServer) options += " default_server";
    std::string const port = std::to_string(m_port);
    std::string text = "    listen 127.0.0.1:" + port + options + ";\n";
    if (m_ipv6) text += "    listen [::1]:" + port + options + ";\n";
    return text;
}

std::string Nginx::_tls(TestCertificates::Files const& identity) {
    if (identity.cert.empty()) return "";
    return "    ssl_certificate " + identity.cert + ";\n    ssl_certificate_key " + identity.key +
           ";\n    ssl_protocols TLSv1.2 TLSv1.3;\n";
}

std::string Nginx::_config() const {
    std::string d = m_dir;
    std::string named;
    // Named blocks share the main block's address and port, and nginx rejects a second
    // default_server there, hence false.
    for (auto const& n : m_named)
        named += "  server {\n" + _listen(false) + "    server_name " + n.first + ";\n" +
                 _tls(n.second) + "    root " + docroot() + "/" + n.first + ";\n  }\n";
    // The temp paths keep nginx out of its built-in directories. The qzconn format is declared
    // before the access_log that uses it.
    return "worker_processes 1;\n"
           "pid " +
           d +
           "/nginx.pid;\n"
           "error_log " +
           d +
           "/error.log;\n"
           "events { worker_connections 128; }\n"
           "http {\n"
           "  access_log off;\n"
           "  client_body_temp_path " +
           d +
           "/client_body;\n"
           "  proxy_temp_path " +
           d +
           "/proxy;\n"
           "  fastcgi_temp_path " +
           d +
           "/fastcgi;\n"
           "  uwsgi_temp_path " +
           d +
           "/uwsgi;\n"
           "  scgi_temp_path " +
           d +
           "/scgi;\n"
           "  default_type application/octet-stream;\n"
           "  log_format qzconn '$connection $connection_requests $status $request "
           "$ssl_session_reused';\n" +
           m_httpConfig + "  server {\n" + _listen(true) + _tls(m_identity) + "    root " +
           docroot() + ";\n" +
           (m_connectionLog ? "    access_log " + d + "/connections.log qzconn;\n" : "") +
           m_serverConfig + "  }\n" + named + "}\n";
}

bool Nginx::start() {
    std::string program = binary();
    if (program.empty() || m_dir.empty()) return false;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        // The port is part of the listen lines, so each attempt also rewrites the config.
        m_port = freeLoopbackPort();
        std::string conf = m_dir + "/nginx.conf";
        if (!writeFile(conf, _config())) return false;
        // With "daemon off" nginx does not detach, so the PID that m_process signals and reaps is
        // the nginx master.
        if (!m_process.start(
                {program, "-p", m_dir, "-c", conf, "-e", m_dir + "/error.log", "-g", "daemon off;"},
                m_dir + "/stderr.log"))
            return false;
        if (m_process.waitForPort(m_port, kStartWaitMs)) return true;
        // PeerProcess::start() refuses while it still holds a child, so this one is cleared before
        // the next attempt.
        m_process.stop();
    }
    return false;
}

void Nginx::stop() { m_process.stop(); }

std::string Nginx::url(std::string const& path, std::string const& host) const {
    return (m_identity.cert.empty() ? "http://" : "https://") + host + ":" +
           std::to_string(m_port) + path;
}

std::string Nginx::logOnceWritten(std::string const& name, size_t lines) const {
    std::string const path = m_dir + "/" + name;
    std::string text = readFile(path);
    for (int waited = 0;
         waited < 5000 && static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) < lines;
         waited += 10) {
        ::usleep(10 * 1000);
        text = readFile(path);
    }
    return text;
}

std::vector<std::string> Nginx::connectionLog(size_t lines) const {
    std::string const text = logOnceWritten("connections.log", lines);
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without its newline is still kept; start then passes the end and the loop
        // stops.
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string Nginx::errorLog() const {
    return readFile(m_dir + "/error.log") + readFile(m_dir + "/stderr.log");
}

}  // namespace qztest
