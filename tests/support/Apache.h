#ifndef QZHTTP_TESTS_SUPPORT_APACHE_H
#define QZHTTP_TESTS_SUPPORT_APACHE_H

// The part every apache2 of the suite shares: its config's common lines and the start on
// a free loopback port. Each peer adds its own lines (logs, locations, filters).
//
//   std::string text = qztest::apacheConfig(dir, "127.0.0.1", {"mpm_event", "authz_core"});
//   text += "<Directory ...>\n";
//   qztest::startApache(process, findProgram("apache2"), dir, text, port);

#include <string>
#include <vector>

#include "support/PeerProcess.h"

namespace qztest {

// Where Debian's apache2 keeps its modules, with a trailing slash.
extern char const* const kApacheModuleDir;

// LoadModule lines for modules (short names: "auth_digest"), the server's own files in
// dir (pid, mutex, runtime, error.log), DocumentRoot dir/www; started as root by the
// test, the workers drop to www-data.
std::string apacheConfig(std::string const& dir, std::string const& serverName,
                         std::vector<std::string> const& modules);

// Writes text and a Listen line on a free loopback port to dir/apache.conf and starts
// program on it in the foreground (stderr to dir/stderr.log), trying a few ports; sets
// port to the one it listens on. False when it does not come up.
bool startApache(PeerProcess& process, std::string const& program, std::string const& dir,
                 std::string const& text, unsigned short& port);

}  // namespace qztest

#endif
