#include "support/Nginx.h"

#include <sys/stat.h>

namespace qztest {

namespace {

// A port picked free can be taken by someone else before nginx binds it.
const int kStartAttempts = 3;
// nginx is ready in about 10 ms; this leaves room for a loaded machine.
const int kStartWaitMs = 5000;

}  // namespace

Nginx::Nginx() : m_dir(makeTempDir("qz-nginx")) { mkdir(docroot().c_str(), 0755); }

Nginx::~Nginx() {
    stop();
    removeTree(m_dir);
}

std::string Nginx::binary() { return findProgram("nginx"); }

bool Nginx::addFile(std::string const& path, std::string const& bytes) {
    std::string full = docroot();
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir((full + path.substr(0, slash)).c_str(), 0755);
    return writeFile(full + path, bytes);
}

std::string Nginx::_config() const {
    std::string d = m_dir;
    std::string port = std::to_string(m_port);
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
           "  server {\n"
           "    listen 127.0.0.1:" +
           port +
           ";\n"
           "    root " +
           docroot() + ";\n" + m_serverConfig + "  }\n" + m_httpConfig + "}\n";
}

bool Nginx::start() {
    std::string program = binary();
    if (program.empty() || m_dir.empty()) return false;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        m_port = freeLoopbackPort();
        std::string conf = m_dir + "/nginx.conf";
        if (!writeFile(conf, _config())) return false;
        if (!m_process.start(
                {program, "-p", m_dir, "-c", conf, "-e", m_dir + "/error.log", "-g", "daemon off;"},
                m_dir + "/stderr.log"))
            return false;
        if (m_process.waitForPort(m_port, kStartWaitMs)) return true;
        m_process.stop();
    }
    return false;
}

void Nginx::stop() { m_process.stop(); }

std::string Nginx::url(std::string const& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string Nginx::errorLog() const {
    return readFile(m_dir + "/error.log") + readFile(m_dir + "/stderr.log");
}

}  // namespace qztest
