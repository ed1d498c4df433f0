#include "support/Kdc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace qztest {

namespace {

// A port picked free can be taken by someone else before the KDC binds it.
const int kStartAttempts = 3;
// The KDC is ready in a few tens of milliseconds; room for a loaded machine.
const int kStartWaitMs = 10000;

char const* const kVariables[] = {"KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5RCACHETYPE",
                                  "KRB5CCNAME"};

}  // namespace

Kdc::Kdc() : m_dir(makeTempDir("qz-kdc")) {
    for (char const* name : kVariables) {
        SavedVariable saved;
        saved.name = name;
        char const* value = std::getenv(name);
        saved.set = value != nullptr;
        if (value != nullptr) saved.value = value;
        m_saved.push_back(saved);
    }
}

Kdc::~Kdc() {
    stop();
    for (SavedVariable const& saved : m_saved) {
        if (saved.set) {
            setenv(saved.name.c_str(), saved.value.c_str(), 1);
        } else {
            unsetenv(saved.name.c_str());
        }
    }
    removeTree(m_dir);
}

std::string Kdc::missingProgram() {
    for (char const* name : {"krb5kdc", "kdb5_util", "kadmin.local", "kinit"})
        if (findProgram(name).empty()) return name;
    return "";
}

bool Kdc::_fail(std::string const& why) {
    m_why = why;
    return false;
}

// Runs a krb5 tool with input on its standard input, its output appended to tools.log.
bool Kdc::_run(std::vector<std::string> const& argv, std::string const& input) {
    std::string const program = findProgram(argv[0]);
    if (program.empty()) return _fail(argv[0] + " is missing");
    std::vector<std::string> args = argv;
    args[0] = program;
    std::string const logPath = m_dir + "/tools.log";
    if (runProgram(args, input, logPath) != 0)
        return _fail(argv[0] + " failed: " + readFile(logPath));
    return true;
}

bool Kdc::start() {
    if (m_dir.empty()) return _fail("no temporary directory");
    std::string const missing = missingProgram();
    if (!missing.empty()) return _fail(missing + " is missing");
    std::string const d = m_dir;
    setenv("KRB5_CONFIG", (d + "/krb5.conf").c_str(), 1);
    setenv("KRB5_KDC_PROFILE", (d + "/kdc.conf").c_str(), 1);
    setenv("KRB5RCACHETYPE", "none", 1);
    std::string const kdcConf = "[realms]\n" + realm() + " = {\n  database_name = " + d +
                                "/principal\n  key_stash_file = " + d +
                                "/stash\n  acl_file = " + d +
                                "/kadm5.acl\n  max_life = 10h\n}\n"
                                "[logging]\n  kdc = FILE:" +
                                d + "/kdc.log\n  admin_server = FILE:" + d + "/kadmin.log\n";
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        m_port = freeLoopbackPort();
        std::string const port = std::to_string(m_port);
        // Clients use TCP (udp_preference_limit 1); names are taken as written, with no
        // reverse lookup or canonicalization: HTTP@localhost is HTTP/localhost.
        std::string const krb5Conf =
            "[libdefaults]\n  default_realm = " + realm() +
            "\n  dns_lookup_kdc = false\n  dns_lookup_realm = false\n  rdns = false\n"
            "  dns_canonicalize_hostname = false\n  udp_preference_limit = 1\n"
            // A small clock skew: a ticket of a few seconds is refused soon after its end.
            "  clockskew = 2\n"
            "[realms]\n" +
            realm() + " = {\n  kdc = 127.0.0.1:" + port +
            "\n}\n"
            "[domain_realm]\n  localhost = " +
            realm() + "\n  127.0.0.1 = " + realm() + "\n";
        std::string const listen = "[kdcdefaults]\n  kdc_listen = 127.0.0.1:" + port +
                                   "\n  kdc_tcp_listen = 127.0.0.1:" + port + "\n";
        if (!writeFile(d + "/krb5.conf", krb5Conf) || !writeFile(d + "/kdc.conf", listen + kdcConf))
            return _fail("cannot write the configuration");
        // The database, once: its tools read the realm's entry of kdc.conf.
        if (attempt == 0 &&
            (!writeFile(d + "/kadm5.acl", "") ||
             !_run({"kdb5_util", "-r", realm(), "create", "-s", "-P", "qz-master-key"}, "")))
            return false;
        if (!m_process.start({findProgram("krb5kdc"), "-n", "-r", realm(), "-P", d + "/kdc.pid"},
                             d + "/kdc.out"))
            return _fail("krb5kdc did not start");
        if (m_process.waitForPort(m_port, kStartWaitMs)) return true;
        m_process.stop();
    }
    return _fail("krb5kdc did not listen: " + readFile(d + "/kdc.out") + log());
}

void Kdc::stop() { m_process.stop(); }

bool Kdc::addPrincipal(std::string const& name, std::string const& password) {
    std::string const options = password.empty() ? "-randkey " : "-pw " + password + " ";
    return _run({"kadmin.local", "-r", realm(), "-q", "addprinc " + options + name}, "");
}

std::string Kdc::keytab(std::vector<std::string> const& principals) {
    std::string const path = m_dir + "/keytab" + std::to_string(++m_keytabs) + ".kt";
    // The keys as they are: a new random key would make earlier keytabs stale.
    std::string command = "ktadd -norandkey -k " + path;
    for (std::string const& p : principals) command += " " + p;
    if (!_run({"kadmin.local", "-r", realm(), "-q", command}, "")) return "";
    if (chmod(path.c_str(), 0644) != 0) return "";
    return path;
}

std::string Kdc::cache(std::string const& name) const {
    return "FILE:" + m_dir + "/" + name + ".cc";
}

bool Kdc::kinit(std::string const& user, std::string const& password, std::string const& cache,
                std::string const& lifetime, bool forwardable) {
    std::vector<std::string> argv = {"kinit", "-c", cache};
    if (!lifetime.empty()) argv.insert(argv.end(), {"-l", lifetime});
    argv.push_back(forwardable ? "-f" : "-F");
    argv.push_back(user);
    return _run(argv, password + "\n");
}

std::string Kdc::log() const { return readFile(m_dir + "/kdc.log"); }

}  // namespace qztest
