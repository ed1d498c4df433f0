#include "support/Apache.h"

namespace qztest {

namespace {

// A port picked free can be taken by someone else before the server binds it.
const int kStartAttempts = 3;
// Apache is ready in well under a second; room for a loaded machine.
const int kStartWaitMs = 10000;

}  // namespace

char const* const kApacheModuleDir = "/usr/lib/apache2/modules/";

std::string apacheConfig(std::string const& dir, std::string const& serverName,
                         std::vector<std::string> const& modules) {
    std::string text;
    for (std::string const& m : modules)
        text += "LoadModule " + m + "_module " + kApacheModuleDir + "mod_" + m + ".so\n";
    return text + "ServerRoot \"" + dir + "\"\nServerName " + serverName +
           "\nDefaultRuntimeDir \"" + dir + "\"\nMutex file:" + dir + " default\nPidFile \"" + dir +
           "/apache.pid\"\nErrorLog \"" + dir +
           "/error.log\"\nUser www-data\nGroup www-data\nDocumentRoot \"" + dir + "/www\"\n";
}

bool startApache(PeerProcess& process, std::string const& program, std::string const& dir,
                 std::string const& text, unsigned short& port) {
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        port = freeLoopbackPort();
        std::string const conf = dir + "/apache.conf";
        if (!writeFile(conf, text + "Listen 127.0.0.1:" + std::to_string(port) + "\n"))
            return false;
        if (!process.start({program, "-f", conf, "-DFOREGROUND"}, dir + "/stderr.log"))
            return false;
        if (process.waitForPort(port, kStartWaitMs)) return true;
        process.stop();
    }
    return false;
}

}  // namespace qztest
