/*
 * Runs two throwaway local servers for the tests, an Apache that asks for Digest and a winbindd
 * that checks NTLM answers. Both objects follow one pattern: the constructor makes a temporary
 * directory, start() writes the configuration there and launches the process, and the destructor
 * stops it before deleting the directory. Apache users are collected in memory and reach disk in
 * start(), so add them before it. On the Samba side the smb.conf written by start() ties together
 * the password tool, the daemon, the readiness probe and squid's helper.
 */
#include "modern_peers.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "auth_peers.h"
#include "support/Apache.h"

namespace qztest {

namespace {

// winbindd is ready in about one second; room for a loaded machine.
const int kStartWaitMs = 10000;

}  // namespace

// ---- Apache

ApacheDigest::ApacheDigest() : m_dir(makeTempDir("qz-apache")) {
    mkdir((m_dir + "/www").c_str(), 0755);
}

ApacheDigest::~ApacheDigest() {
    stop();
    removeTree(m_dir);
}

std::string ApacheDigest::binary() { return findProgram("apache2"); }

bool ApacheDigest::addFile(std::string const& path, std::string const& bytes) {
    return writeBelow(m_dir + "/www", path, bytes);
}

// The client hashes the realm it gets in the challenge, so the realm hashed here has to equal the
// AuthName that start() writes.
void ApacheDigest::addUser(std::string const& user, std::string const& password) {
    m_users += user + ":" + realm() + ":" +
               hashHex(user + ":" + realm() + ":" + password, EVP_md5()) + "\n";
}

bool ApacheDigest::start() {
    std::string const program = binary();
    // The htdigest file is read by the workers (www-data): writeFile makes it 0644.
    if (program.empty() || m_dir.empty() || !writeFile(m_dir + "/htdigest", m_users)) return false;
    std::string const d = m_dir;
    // The file provider comes from authn_file, "Require valid-user" from authz_user, and AuthType
    // and AuthName from authn_core.
    std::string text = apacheConfig(
        d, "127.0.0.1",
        {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "auth_digest"});
    // Request line, Authorization header and status of every request.
    text += "LogFormat \"%r|%{Authorization}i|%>s\" qz\nCustomLog \"" + d +
            "/access.log\" qz\n<Location \"/private/\">\nAuthType Digest\nAuthName \"" + realm() +
            "\"\nAuthDigestProvider file\nAuthUserFile \"" + d +
            "/htdigest\"\nRequire valid-user\n</Location>\n";
    return startApache(m_process, program, d, text, m_port);
}

void ApacheDigest::stop() { m_process.stop(); }

std::string ApacheDigest::url(std::string const& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

// Apache logs "-" for an absent header, so an unauthenticated first request reads "GET /private/a
// HTTP/1.1|-|401".
std::vector<std::string> ApacheDigest::accessLog() const {
    return nonEmptyLines(readFile(m_dir + "/access.log"));
}

std::string ApacheDigest::logs() const {
    return readFile(m_dir + "/error.log") + readFile(m_dir + "/stderr.log");
}

// ---- Samba's winbindd

char const* const SambaWinbind::kLockFile = "/tmp/qzhttp-winbindd.lock";

SambaWinbind::SambaWinbind() : m_dir(makeTempDir("qz-samba")) {}

// The lock goes last: a program waiting for it may start its own winbindd only once this one is
// gone.
SambaWinbind::~SambaWinbind() {
    stop();
    removeTree(m_dir);
    if (m_lock >= 0) close(m_lock);  // releases the lock
}

// Returns the first program not found, or an empty string when all four are present.
std::string SambaWinbind::missingProgram() {
    for (char const* p : {"winbindd", "ntlm_auth", "smbpasswd", "useradd"})
        if (findProgram(p).empty()) return p;
    return "";
}

bool SambaWinbind::_fail(std::string const& why) {
    m_why = why;
    return false;
}

bool SambaWinbind::start(std::string const& password) {
    if (geteuid() != 0) return _fail("the Samba account and winbindd need root");
    if (!missingProgram().empty()) return _fail(missingProgram() + " missing");
    if (m_dir.empty()) return _fail("no temporary directory");
    // Held until the destructor: the account, its password and the socket path are shared.
    m_lock = open(kLockFile, O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    // Blocks without a time limit while another holder lives. O_CLOEXEC keeps the descriptor out
    // of winbindd, which could otherwise hold the lock after the destructor closed it.
    if (m_lock < 0 || flock(m_lock, LOCK_EX) != 0)
        return _fail(std::string("cannot lock ") + kLockFile);
    // smbpasswd needs a system account behind the Samba one. It is not removed afterwards, so a
    // later run finds it here.
    if (getpwnam(user().c_str()) == nullptr &&
        runProgram({findProgram("useradd"), "-M", "-r", "-s", "/usr/sbin/nologin", user()}) != 0)
        return _fail("useradd " + user() + " failed");

    // Every file of this standalone server lives in the temporary directory.
    std::string const d = m_dir;
    std::string text = "[global]\nnetbios name = " + domain() +
                       "\nworkgroup = QZWG\nserver role = standalone server\n"
                       // level 2 names the reason of a refusal ("NTLMv1 passwords NOT PERMITTED")
                       "log level = 2\n"
                       "passdb backend = tdbsam:" +
                       d + "/private/passdb.tdb\nlog file = " + d + "/log/%m.log\n";
    mkdir((d + "/log").c_str(), 0755);
    struct Dir {
        char const* name;
        char const* key;
    };
    // For example, "state" creates m_dir/state and adds "state directory = m_dir/state". Two names
    // are used elsewhere too: "private" in the passdb path above, "state" in the chown below.
    for (Dir const& dir : {Dir{"lock", "lock directory"}, Dir{"state", "state directory"},
                           Dir{"cache", "cache directory"}, Dir{"private", "private dir"},
                           Dir{"pid", "pid directory"}, Dir{"ncalrpc", "ncalrpc dir"}}) {
        mkdir((d + "/" + dir.name).c_str(), 0755);
        text += std::string(dir.key) + " = " + d + "/" + dir.name + "\n";
    }
    std::string const conf = d + "/smb.conf";
    if (!writeFile(conf, text)) return _fail("cannot write " + conf);
    // -L works on the local database, so no server need run yet; -s reads the new password and its
    // confirmation from stdin, hence the two lines.
    if (runProgram({findProgram("smbpasswd"), "-L", "-c", conf, "-a", "-s", user()},
                   password + "\n" + password + "\n") != 0)
        return _fail("smbpasswd -a " + user() + " failed");

    // -F keeps winbindd in the foreground, so m_process tracks the daemon itself and running() can
    // notice its exit.
    if (!m_process.start({findProgram("winbindd"), "-F", "--no-process-group", "--debug-stdout",
                          "--configfile=" + conf},
                         d + "/winbindd.log"))
        return _fail("winbindd did not start");
    // Ready once it checks the password (a plain-text logon through its socket).
    std::vector<std::string> const probe = {findProgram("ntlm_auth"), "--configfile=" + conf,
                                            "--domain=" + domain(), "--username=" + user(),
                                            "--password=" + password};
    auto const deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
    // The deadline is tested only after a failed probe, so a slow probe can overrun it, and one
    // that succeeds late still counts.
    while (runProgram(probe) != 0) {
        if (!m_process.running()) return _fail("winbindd exited");
        if (std::chrono::steady_clock::now() > deadline) return _fail("winbindd not ready");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The helper runs as squid's user: let its group into the directory of the
    // privileged socket, which answers the NTLM checks (winbindd makes it 0750
    // root:root and insists on that mode).
    struct passwd const* proxy = getpwnam("proxy");
    // Possible only now, because winbindd creates this directory itself. Only the group changes:
    // root stays owner, and mode 0750 then lets squid's group enter.
    if (proxy == nullptr ||
        chown((d + "/state/winbindd_privileged").c_str(), 0, proxy->pw_gid) != 0)
        return _fail("cannot open winbindd's privileged socket directory to squid's user");
    return true;
}

void SambaWinbind::stop() { m_process.stop(); }

// Usable after start(): the helper reads the same smb.conf and finds the privileged socket through
// its state directory.
std::string SambaWinbind::squidConfig() const {
    return "auth_param ntlm program " + findProgram("ntlm_auth") + " --configfile=" + m_dir +
           "/smb.conf --helper-protocol=squid-2.5-ntlmssp\nauth_param ntlm children 2 startup=1";
}

std::string SambaWinbind::logs() const { return readFile(m_dir + "/winbindd.log"); }

}  // namespace qztest
