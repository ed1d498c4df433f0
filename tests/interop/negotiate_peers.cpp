/*
 * Sets up, runs and tears down an Apache process whose /private/ location asks for GSSAPI
 * authentication. The constructor makes the directories, addFile() fills the document root,
 * start() writes the configuration around the caller's keytab, and the log readers work on files
 * in that same directory, so they are of use only until the destructor removes it.
 */
#include "negotiate_peers.h"

#include <sys/stat.h>

#include "auth_peers.h"
#include "support/Apache.h"

namespace qztest {

ApacheGssapi::ApacheGssapi() : m_dir(makeTempDir("qz-apache-gss")) {
    mkdir((m_dir + "/www").c_str(), 0755);
    // The workers (www-data) write the delegated credentials.
    mkdir(delegationDir().c_str(), 0777);
    // mkdir's mode is cut by the umask (0777 under 022 becomes 0755), which would keep the workers
    // from writing here; chmod is not.
    chmod(delegationDir().c_str(), 0777);
}

ApacheGssapi::~ApacheGssapi() {
    // The process must end before its directory goes; m_process itself is destroyed only after
    // this body.
    stop();
    removeTree(m_dir);
}

std::string ApacheGssapi::binary() {
    std::string const program = findProgram("apache2");
    if (program.empty() || readFile(std::string(kApacheModuleDir) + "mod_auth_gssapi.so").empty())
        return "";
    return program;
}

bool ApacheGssapi::addFile(std::string const& path, std::string const& bytes) {
    return writeBelow(m_dir + "/www", path, bytes);
}

bool ApacheGssapi::start(std::string const& keytab) {
    std::string const program = binary();
    // An empty program also stands for a missing module, see binary().
    if (program.empty() || m_dir.empty() || keytab.empty()) return false;
    std::string const d = m_dir;
    std::string text = apacheConfig(
        d, "localhost", {"mpm_event", "authn_core", "authz_core", "authz_user", "auth_gssapi"});
    // accessLog() counts bars from the end of the line, so the Authorization field must stay
    // second to last.
    text +=
        "LogLevel info\nKeepAlive On\nMaxKeepAliveRequests 100\n"
        // Request line, user, status, the Authorization scheme word, client port.
        "LogFormat \"%r|%u|%>s|%{Authorization}i|%{remote}p\" qz\nCustomLog \"" +
        d +
        "/access.log\" qz\n"
        "<Location \"/private/\">\nAuthType GSSAPI\nAuthName \"qz negotiate\"\n"
        "GssapiCredStore keytab:" +
        keytab + "\nGssapiAllowedMech krb5\nGssapiConnectionBound On\nGssapiDelegCcacheDir " +
        delegationDir() +
        "\nRequire valid-user\n"
        "</Location>\n";
    return startApache(m_process, program, d, text, m_port);
}

void ApacheGssapi::stop() { m_process.stop(); }

// The port is 0 until start() has run.
std::string ApacheGssapi::url(std::string const& path) const {
    return "http://localhost:" + std::to_string(m_port) + path;
}

std::vector<std::string> ApacheGssapi::accessLog() const {
    std::vector<std::string> lines = nonEmptyLines(readFile(m_dir + "/access.log"));
    // Only the scheme word of the Authorization value: the token tells nothing here.
    for (std::string& line : lines) {
        // Searched from the end, as the request line may hold bars itself. "...|200|Negotiate
        // abc|4711" becomes "...|200|Negotiate|4711"; a "-" has no space after it and stays.
        size_t const auth = line.rfind('|', line.rfind('|') - 1);
        size_t const space = line.find(' ', auth);
        size_t const end = line.rfind('|');
        if (space != std::string::npos && space < end) line.erase(space, end - space);
    }
    return lines;
}

std::string ApacheGssapi::logs() const {
    return readFile(m_dir + "/error.log") + readFile(m_dir + "/stderr.log");
}

}  // namespace qztest
