/*
 * Runs HTTP requests through KvDownloader and supplies a local Apache or lighttpd whose CGI
 * program reports what reached it. A CgiEcho gathers its users in memory, and start() writes the
 * script, user files and configuration into a temporary directory and then launches the server.
 * Users therefore have to be added before start(), and url() is meaningful only after it, because
 * the port is chosen there. The body of a response goes through parseEcho(), which turns the
 * program's text lines into an Echo for the tests to compare.
 */
#include "perform_peers.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "auth_peers.h"

namespace qztest {

namespace {

// A port picked free can be taken by someone else before the server binds it.
const int kStartAttempts = 3;
// Apache is ready in well under a second, lighttpd faster; room for a loaded machine.
const int kStartWaitMs = 10000;
const char* const kPython = "/usr/bin/python3";
// Socket time-out of the requests: every peer answers at once on loopback.
const unsigned int kTimeOutSeconds = 5;

// Both spellings of a header end up the same: "X-Token" and "X_TOKEN" each give "X_TOKEN". Only
// ASCII letters change, independent of the locale.
std::string cgiName(std::string name) {
    for (char& c : name) {
        if (c == '-') c = '_';
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return name;
}

}  // namespace

// The body is copied whatever the result is, so a caller checks result before trusting body.
Performed perform(QZ_HTTP::KvDownloader& downloader, QZ_HTTP::KvRequest const& request) {
    Performed p;
    std::vector<unsigned char> body;
    p.result = downloader.perform(request, p.response, body, kTimeOutSeconds);
    p.body.assign(body.begin(), body.end());
    return p;
}

Performed perform(QZ_HTTP::KvDownloaderConfig& config, QZ_HTTP::KvRequest const& request) {
    QZ_HTTP::KvDownloader downloader(&config);
    return perform(downloader, request);
}

// "(none)" keeps an absent header apart from one that arrived with an empty value.
std::string Echo::header(std::string const& name) const {
    auto const it = headers.find(cgiName(name));
    return it == headers.end() ? "(none)" : it->second;
}

// Strict on purpose: a line without a space or with an unknown key gives up everything read so far
// and returns a default Echo, whose parsed is false. An HTML error page is thus not mistaken for
// an echo.
Echo parseEcho(std::string const& text) {
    Echo e;
    bool sawBytes = false, sawSha = false, sawMethod = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Only the first space separates, so values may hold spaces: "header X_TOKEN: a b" gives
        // the key "header" and the value "X_TOKEN: a b".
        size_t const space = line.find(' ');
        if (space == std::string::npos) return Echo();
        std::string const key = line.substr(0, space), value = line.substr(space + 1);
        if (key == "method") {
            e.method = value;
            sawMethod = true;
        } else if (key == "uri") {
            e.uri = value;
        } else if (key == "content-length") {
            e.contentLength = value;
        } else if (key == "remote-user") {
            e.remoteUser = value;
        } else if (key == "header") {
            size_t const colon = value.find(": ");
            if (colon == std::string::npos) return Echo();
            // Split at the first ": ", so a later one stays in the value. If a name comes twice,
            // the last line wins.
            e.headers[value.substr(0, colon)] = value.substr(colon + 2);
        } else if (key == "body-bytes") {
            e.bodyBytes = std::stoll(value);
            sawBytes = true;
        } else if (key == "body-sha256") {
            e.bodySha256 = value;
            sawSha = true;
        } else {
            return Echo();
        }
    }
    // The other keys are optional, but an answer cut off before its body lines stays unparsed.
    e.parsed = sawMethod && sawBytes && sawSha;
    return e;
}

std::string sha256Hex(std::string const& bytes) { return hashHex(bytes, EVP_sha256()); }

std::string base64(std::string const& bytes) {
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // appends. A 20-byte SHA-1 needs 4 * 7 + 1 = 29; n is then 28, without the NUL.
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    int const n = EVP_EncodeBlock(out.data(), reinterpret_cast<unsigned char const*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<char const*>(out.data()), static_cast<size_t>(n));
}

CgiEcho::CgiEcho(Server server) : m_server(server), m_dir(makeTempDir("qz-cgi")) {
    mkdir((m_dir + "/www").c_str(), 0755);
    mkdir((m_dir + "/cgi").c_str(), 0755);
    mkdir((m_dir + "/log").c_str(), 0755);
    // lighttpd opens its logs after dropping to www-data.
    struct passwd* pw = getpwnam("www-data");
    if (pw != nullptr && chown((m_dir + "/log").c_str(), pw->pw_uid, pw->pw_gid) != 0)
        perror("chown log");
}

CgiEcho::~CgiEcho() {
    // The server has its files and logs in this directory, so it has to end before the tree is
    // removed.
    stop();
    removeTree(m_dir);
}

std::string CgiEcho::binary(Server server) {
    if (access(kPython, X_OK) != 0) return "";
    return findProgram(server == Apache ? "apache2" : "lighttpd");
}

void CgiEcho::addBasicUser(std::string const& user, std::string const& password) {
    // Apache's "{SHA}" form: the base64 of the SHA-1 of the password.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // The digest is binary and may contain zero bytes, hence the string built from md with the
    // explicit length n (20 for SHA-1).
    EVP_Digest(password.data(), password.size(), md, &n, EVP_sha1(), nullptr);
    m_basicUsers += user + ":{SHA}" + base64(std::string(reinterpret_cast<char*>(md), n)) + "\n";
}

void CgiEcho::addDigestUser(std::string const& user, std::string const& password) {
    // The hash covers the realm, so it must equal the AuthName in the configuration; both come
    // from digestRealm().
    m_digestUsers += user + ":" + digestRealm() + ":" +
                     hashHex(user + ":" + digestRealm() + ":" + password, EVP_md5()) + "\n";
}

std::string CgiEcho::_apacheConfig() const {
    std::string const d = m_dir;
    std::string const modules = "/usr/lib/apache2/modules/";
    std::string text;
    // prefork: mod_cgi forks its programs from a process without threads.
    for (char const* m : {"mpm_prefork", "authn_core", "authn_file", "authz_core", "authz_user",
                          "auth_basic", "auth_digest", "alias", "cgi"})
        text += std::string("LoadModule ") + m + "_module " + modules + "mod_" + m + ".so\n";
    text += "ServerRoot \"" + d + "\"\nServerName 127.0.0.1\nDefaultRuntimeDir \"" + d +
            "\"\nMutex file:" + d + " default\nPidFile \"" + d + "/apache.pid\"\nErrorLog \"" + d +
            "/log/error.log\"\nUser www-data\nGroup www-data\nDocumentRoot \"" + d + "/www\"\n" +
            "LogFormat \"%r|%{Authorization}i|%>s\" qz\nCustomLog \"" + d +
            "/log/access.log\" qz\n";
    // Three URL prefixes share one directory, so a single script answers at /cgi/echo, /basic/echo
    // and /digest/echo; the Location blocks below put a login before the last two.
    for (char const* alias : {"/cgi/", "/basic/", "/digest/"})
        text += std::string("ScriptAlias \"") + alias + "\" \"" + d + "/cgi/\"\n";
    text += "<Location \"/basic/\">\nAuthType Basic\nAuthName \"" + basicRealm() +
            "\"\nAuthBasicProvider file\nAuthUserFile \"" + d +
            "/htpasswd\"\nRequire valid-user\n</Location>\n"
            "<Location \"/digest/\">\nAuthType Digest\nAuthName \"" +
            digestRealm() + "\"\nAuthDigestProvider file\nAuthUserFile \"" + d +
            "/htdigest\"\nRequire valid-user\n</Location>\n";
    return text + "Listen 127.0.0.1:" + std::to_string(m_port) + "\n";
}

// Offers /cgi/ only and reads neither user file. The access log format matches Apache's.
std::string CgiEcho::_lighttpdConfig() const {
    std::string const d = m_dir;
    return "server.document-root = \"" + d + "/www\"\nserver.bind = \"127.0.0.1\"\n" +
           "server.port = " + std::to_string(m_port) + "\nserver.pid-file = \"" + d +
           "/lighttpd.pid\"\nserver.errorlog = \"" + d + "/log/error.log\"\n" +
           "server.username = \"www-data\"\nserver.groupname = \"www-data\"\n" +
           "server.modules = (\"mod_alias\", \"mod_cgi\", \"mod_accesslog\")\n"
           "accesslog.filename = \"" +
           d + "/log/access.log\"\naccesslog.format = \"%r|%{Authorization}i|%>s\"\n" +
           "alias.url = (\"/cgi/\" => \"" + d + "/cgi/\")\n" +
           // every file below /cgi/ is a program (run by the interpreter its first line names)
           "$HTTP[\"url\"] =~ \"^/cgi/\" { cgi.assign = (\"\" => \"\") }\n";
}

bool CgiEcho::start() {
    std::string const program = binary(m_server);
    if (program.empty() || m_dir.empty()) return false;
    std::string const script = readFile(QZ_SOURCE_DIR "/tests/support/EchoCgi.py");
    std::string const echo = m_dir + "/cgi/echo";
    if (script.empty() || !writeFile(echo, script) || chmod(echo.c_str(), 0755) != 0) return false;
    // Written even when no user was added, because the Apache configuration names both files.
    if (!writeFile(m_dir + "/htpasswd", m_basicUsers) ||
        !writeFile(m_dir + "/htdigest", m_digestUsers))
        return false;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        // The configuration contains the port, so each attempt picks a port first and then writes
        // the file anew.
        m_port = freeLoopbackPort();
        std::string const conf = m_dir + "/server.conf";
        bool const apache = m_server == Apache;
        if (!writeFile(conf, apache ? _apacheConfig() : _lighttpdConfig())) return false;
        // Both argument lists keep the server in the foreground, so the process that m_process
        // started remains the server that stop() ends.
        std::vector<std::string> const argv =
            apache ? std::vector<std::string>{program, "-f", conf, "-DFOREGROUND"}
                   : std::vector<std::string>{program, "-D", "-f", conf};
        if (!m_process.start(argv, m_dir + "/stderr.log")) return false;
        if (m_process.waitForPort(m_port, kStartWaitMs)) return true;
        // Ends a server that did not open its port in time, before the next attempt starts another
        // with the same files.
        m_process.stop();
    }
    return false;
}

void CgiEcho::stop() { m_process.stop(); }

std::string CgiEcho::url(std::string const& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<std::string> CgiEcho::accessLog() const {
    return nonEmptyLines(readFile(m_dir + "/log/access.log"));
}

std::string CgiEcho::logs() const {
    // Standard error is included because a server that rejects its configuration may complain
    // there before it opens its error log.
    return readFile(m_dir + "/log/error.log") + readFile(m_dir + "/stderr.log");
}

}  // namespace qztest
