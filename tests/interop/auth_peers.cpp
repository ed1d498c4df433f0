/*
 * Runs real servers on loopback, each with its own temporary directory for configuration, content
 * and logs, and downloads from them through KvDownloader. Settings are collected first and turned
 * into files or arguments by start(), which also fixes the port, so a URL makes sense only after a
 * successful start. Squid and lighttpd get a port picked beforehand and are retried on another one
 * if they do not answer; the NTLM origin picks its own and reports it through a file. Logs are
 * read from disk on demand, so squid's and lighttpd's access logs are complete only after stop().
 */
#include "auth_peers.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <thread>

#include "download/KvDownloader.h"

namespace qztest {

namespace {

// A port picked free can be taken by someone else before the server binds it.
const int kStartAttempts = 3;
// squid is ready in ~0.1 s, lighttpd and the Python server faster; room for a loaded machine.
const int kStartWaitMs = 5000;
// Socket time-out of the downloads: every peer answers at once on loopback.
const unsigned int kTimeOutSeconds = 2;
// Extra buffer room, so that a body longer than expected shows in bodyBytes.
const size_t kSlack = 64;

// Gives path to a system user (squid and lighttpd drop to one and write there).
void chownTo(std::string const& path, char const* user) {
    struct passwd* pw = getpwnam(user);
    // An unknown user leaves the owner as it is, and a failed chown, as when not running as root,
    // is only reported: whether it matters shows when the server starts.
    if (pw != nullptr && chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) perror(path.c_str());
}

// Squid's shared memory segments and helpers are named after -n: one per instance.
std::string uniqueName(char const* prefix) {
    static int counter = 0;
    // The pid separates test processes running at the same time, the counter the instances within
    // one: pid 4711 gives prefix4711x1, then prefix4711x2. The "x" keeps pid 47 with counter 11
    // apart from pid 471 with counter 1.
    return std::string(prefix) + std::to_string(getpid()) + "x" + std::to_string(++counter);
}

}  // namespace

// Blank lines are dropped so that callers can count entries and index from the back: "a\n\nb"
// gives a and b, the last line counting even without a newline.
std::vector<std::string> nonEmptyLines(std::string const& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// Two lower-case digits per byte, leading zeros kept: MD5 gives 32 characters, SHA-256 gives 64.
std::string hashHex(std::string const& text, EVP_MD const* type) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, type, nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return hex;
}

// The standard fixes the output of mt19937, so a seed gives the same bytes in each run and a
// failing comparison can be repeated. Only the low 8 bits of each number are kept, and zero bytes
// can occur.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

Fetched fetch(QZ_HTTP::KvDownloaderConfig& config, std::string const& url, size_t expectedSize) {
    Fetched f;
    // For an expected 50000 bytes the buffer holds 50064, so a body that is too long is not cut to
    // the right length and taken as equal.
    std::vector<unsigned char> buffer(expectedSize + kSlack);
    QZ_HTTP::KvDownloader downloader(&config);
    f.result = downloader.get(QZ_HTTP::KvSimpleString(url.c_str()), buffer.data(),
                              static_cast<int>(buffer.size()), kTimeOutSeconds, f.bodyBytes);
    // A negative count must not get past this test: cast to size_t it would be huge, and the whole
    // buffer would be copied as the body.
    if (f.bodyBytes > 0) {
        // Bounds the copy by the buffer, whatever count was reported; bodyBytes itself keeps the
        // reported value for the caller to compare.
        size_t n = std::min(buffer.size(), static_cast<size_t>(f.bodyBytes));
        f.body.assign(buffer.begin(), buffer.begin() + n);
    }
    return f;
}

// ---- squid

Squid::Squid() : m_dir(makeTempDir("qz-squid")) { chownTo(m_dir, "proxy"); }

// The server goes first, as it still writes its logs and pid file into the directory.
Squid::~Squid() {
    stop();
    removeTree(m_dir);
}

std::string Squid::binary() { return findProgram("squid"); }

// The text depends on m_port, so it is built anew for each start attempt. m_config comes before
// the access rules because squid needs its auth_param lines before an acl of type proxy_auth.
std::string Squid::_config() const {
    std::string const d = m_dir;
    std::string const port = std::to_string(m_port);
    std::string text = "http_port 127.0.0.1:" + port;
    // With an origin port squid poses as the web server itself and passes requests to that one
    // parent, so clients see 401 challenges rather than a proxy's 407.
    if (m_originPort != 0) {
        std::string const origin = std::to_string(m_originPort);
        text += " accel defaultsite=127.0.0.1:" + origin + " no-vhost\n" +
                "cache_peer 127.0.0.1 parent " + origin + " 0 no-query originserver name=origin\n";
    } else {
        text += "\n";
    }
    return text + "pid_filename " + d + "/squid.pid\ncache_log " + d +
           "/cache.log\n"
           "logformat qz %>p %>Hs %ru\n"
           "access_log stdio:" +
           d +
           "/access.log qz\n"
           "cache deny all\ncache_mem 8 MB\nicp_port 0\nhtcp_port 0\npinger_enable off\n"
           "shutdown_lifetime 0 seconds\ndns_nameservers 127.0.0.1\ncoredump_dir " +
           d + "\n" + m_config +
           (m_open ? "http_access allow all\n"
                   : "acl authed proxy_auth REQUIRED\n"
                     "http_access allow authed\n"
                     "http_access deny all\n");
}

bool Squid::start() {
    std::string const program = binary();
    if (program.empty() || m_dir.empty()) return false;
    std::string const name = uniqueName("qzauth");
    // Each attempt takes a new port and rewrites the configuration, which contains it. Three waits
    // of up to 5 s bound a hopeless start at about 15 s.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        m_port = freeLoopbackPort();
        std::string const conf = m_dir + "/squid.conf";
        if (!writeFile(conf, _config())) return false;
        // -N keeps squid in the foreground without forking a daemon, so m_process holds the server
        // itself and can stop it.
        if (!m_process.start({program, "-N", "-f", conf, "-n", name}, m_dir + "/stderr.log"))
            return false;
        if (m_process.waitForPort(m_port, kStartWaitMs)) return true;
        m_process.stop();
    }
    return false;
}

void Squid::stop() { m_process.stop(); }

std::vector<std::string> Squid::accessLog() const {
    return nonEmptyLines(readFile(m_dir + "/access.log"));
}

std::string Squid::logs() const {
    return readFile(m_dir + "/cache.log") + readFile(m_dir + "/stderr.log");
}

// ---- lighttpd

Lighttpd::Lighttpd() : m_dir(makeTempDir("qz-lighttpd")) {
    // Content and logs are kept apart so that only the log directory has to belong to www-data,
    // the user lighttpd switches to.
    mkdir((m_dir + "/www").c_str(), 0755);
    mkdir((m_dir + "/log").c_str(), 0755);
    chownTo(m_dir + "/log", "www-data");
}

Lighttpd::~Lighttpd() {
    stop();
    removeTree(m_dir);
}

std::string Lighttpd::binary() { return findProgram("lighttpd"); }

bool Lighttpd::addFile(std::string const& path, std::string const& bytes) {
    return writeBelow(m_dir + "/www", path, bytes);
}

// The hash type is taken at the time of the call, so setSha256() has to come before it. The realm
// must equal the one given to setRealm(), since it is part of both the lookup and the hash.
void Lighttpd::addDigestUser(std::string const& user, std::string const& realm,
                             std::string const& password) {
    EVP_MD const* type = m_sha256 ? EVP_sha256() : EVP_md5();
    // One htdigest line, user:realm:H(user:realm:password); a colon inside the user or realm would
    // shift the fields.
    m_users += user + ":" + realm + ":" + hashHex(user + ":" + realm + ":" + password, type) + "\n";
}

bool Lighttpd::start() {
    std::string const program = binary();
    if (program.empty() || m_dir.empty() || !writeFile(m_dir + "/htdigest", m_users)) return false;
    std::string const d = m_dir;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        m_port = freeLoopbackPort();
        std::string const conf = d + "/lighttpd.conf";
        // Only paths below /private/ ask for credentials; files elsewhere are served without them.
        std::string const text =
            "server.document-root = \"" + d + "/www\"\nserver.bind = \"127.0.0.1\"\n" +
            "server.port = " + std::to_string(m_port) + "\nserver.pid-file = \"" + d +
            "/lighttpd.pid\"\nserver.errorlog = \"" + d + "/log/error.log\"\n" +
            "server.username = \"www-data\"\nserver.groupname = \"www-data\"\n" +
            "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_accesslog\")\n"
            "accesslog.filename = \"" +
            d +
            "/log/access.log\"\n"
            // status, request line and the Authorization line, whose scheme the tests check
            "accesslog.format = \"%>s %r %{Authorization}i\"\n"
            // lighttpd holds back the answer to wrong credentials; the tests need no delay
            "server.feature-flags = (\"auth.delay-invalid-creds\" => \"disable\")\n"
            "auth.backend = \"htdigest\"\nauth.backend.htdigest.userfile = \"" +
            d + "/htdigest\"\nauth.require = (\"/private/\" => (\"method\" => \"digest\", " +
            "\"realm\" => \"" + m_realm + "\", " +
            (m_sha256 ? "\"algorithm\" => \"SHA-256\", " : "") +
            "\"require\" => \"valid-user\"))\n";
        if (!writeFile(conf, text)) return false;
        // -D keeps lighttpd in the foreground, so that stop() reaches the server itself.
        if (!m_process.start({program, "-D", "-f", conf}, d + "/stderr.log")) return false;
        if (m_process.waitForPort(m_port, kStartWaitMs)) return true;
        m_process.stop();
    }
    return false;
}

void Lighttpd::stop() { m_process.stop(); }

std::vector<std::string> Lighttpd::accessLog() const {
    return nonEmptyLines(readFile(m_dir + "/log/access.log"));
}

std::string Lighttpd::url(std::string const& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string Lighttpd::logs() const {
    return readFile(m_dir + "/log/error.log") + readFile(m_dir + "/stderr.log");
}

// ---- NTLM origin

NtlmOrigin::NtlmOrigin() : m_dir(makeTempDir("qz-ntlm")) {}

NtlmOrigin::~NtlmOrigin() {
    stop();
    removeTree(m_dir);
}

std::string NtlmOrigin::interpreter() {
    // Debian's interpreter sees python3-impacket; another python3 first on PATH may not.
    static std::string const python = "/usr/bin/python3";
    // Evaluated once per test process, as starting Python for the import check is slow; the check
    // is skipped if the interpreter is not there. An empty result lets callers skip or fail their
    // tests.
    static bool const usable = access(python.c_str(), X_OK) == 0 &&
                               runProgram({python, "-c", "import impacket.ntlm"}) == 0;
    return usable ? python : std::string();
}

// A single attempt is enough here: the kernel assigns the port, so nobody else can take it between
// choice and bind.
bool NtlmOrigin::start(Options const& o, std::string const& body) {
    std::string const python = interpreter();
    std::string const portFile = m_dir + "/port";
    if (python.empty() || m_dir.empty() || !writeFile(m_dir + "/body.bin", body)) return false;
    std::vector<std::string> argv = {python,        QZ_SOURCE_DIR "/tests/support/NtlmOrigin.py",
                                     "--user",      o.user,
                                     "--password",  o.password,
                                     "--body",      m_dir + "/body.bin",
                                     "--port-file", portFile,
                                     "--log",       m_dir + "/events.log"};
    // Without a domain the option is left out altogether, rather than passed with an empty value.
    if (!o.domain.empty()) argv.insert(argv.end(), {"--domain", o.domain});
    if (o.oem) argv.push_back("--oem");
    if (o.emptyType2Body) argv.push_back("--empty-type2-body");
    if (o.v2Only) argv.push_back("--v2-only");
    if (o.echo) argv.push_back("--echo");
    if (!m_process.start(argv, m_dir + "/stderr.log")) return false;
    // The server binds port 0 and writes the kernel's choice to the port file.
    auto const deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
    while (access(portFile.c_str(), R_OK) != 0) {
        // Ends the wait at once if the script has died, for example on a bad argument, instead of
        // using up the 5 s.
        if (!m_process.running() || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Written once the socket listens: no probe connection is needed (it would
    // show in the event log).
    m_port = static_cast<unsigned short>(std::stoi(readFile(portFile)));
    // A server that wrote its port and then ended counts as not started.
    return m_port != 0 && m_process.running();
}

void NtlmOrigin::stop() { m_process.stop(); }

std::string NtlmOrigin::url(std::string const& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<std::string> NtlmOrigin::events() const {
    return nonEmptyLines(readFile(m_dir + "/events.log"));
}

}  // namespace qztest
