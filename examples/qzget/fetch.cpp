#include "qzget/fetch.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/KvSimpleString.h"
#include "download/KvResultText.h"
#include "http/KvHttpURLConnection.h"
#include "qzget/exitcode.h"
#include "qzget/meter.h"
#include "qzget/text.h"

using QZ_HTTP::KvDownloader;
using QZ_HTTP::KvGetResultText;
using QZ_HTTP::KvHttpURLConnection;
using QZ_HTTP::KvSimpleString;

namespace qzget {

namespace {

bool resolves(std::string const& host) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (list != nullptr) ::freeaddrinfo(list);
    return rc == 0;
}

KvSimpleString simpleString(std::string const& text) {
    return KvSimpleString(text.c_str(), static_cast<unsigned int>(text.size()));
}

}  // namespace

bool retryable(int exitCode, int result) {
    return exitCode == ExitConnect || exitCode == ExitTimeOut || result == 408 || result == 429 ||
           (result >= 500 && result <= 599);
}

Fetcher::Fetcher(Options const& o, DumpFile& dump)
    : m_o(o), m_dump(dump), m_downloader(&m_config) {}

int Fetcher::fetch(size_t index) {
    TypedURL typed = splitTyped(m_o.urls[index]);
    m_shown = shownURL(typed);
    Attempt a;
    if (!prepare(typed, index, a)) return report(a);
    double delay = 1;
    for (long attempt = 0;; ++attempt) {
        a = once(typed);
        if (a.exitCode == ExitOk || attempt >= m_o.retries || !retryable(a.exitCode, a.result) ||
            a.wroteStdout)
            break;
        if (!m_o.silent || m_o.showError) {
            std::lock_guard<std::mutex> lock(stderrLock());
            std::fprintf(stderr, "qzget: error %d: %s (%s); retrying in %.0f s, %ld left\n",
                         a.result, KvGetResultText(a.result).c_str(), m_shown.c_str(), delay,
                         m_o.retries - attempt);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(delay * 1000)));
        delay = std::min(delay * 2, kMaxRetryDelay);
    }
    return report(a);
}

// Settings for this URL; false (with a's code set) when it cannot be fetched.
bool Fetcher::prepare(TypedURL const& typed, size_t index, Attempt& a) {
    m_config.setAuthProfile(m_o.authProfile);
    m_config.setFollowRedirects(m_o.location ? static_cast<int>(m_o.maxRedirs) : 0);
    m_config.setMaxTime(static_cast<unsigned int>(m_o.maxTime));
    m_config.setKeepAlive(m_o.urls.size() > 1 ? 1 : 0);
    m_config.setEncodeURL(0);
    if (!m_o.agent.empty()) m_config.setAgentStr(m_o.agent.c_str());
    if (!m_o.caFile.empty()) m_config.setCAFile(KvSimpleString(m_o.caFile.c_str()));
    m_config.setVerifyPeer(m_o.insecure ? 0 : 1);
    std::string user, password;
    if (m_o.hasUser) {
        user = m_o.user;
        password = m_o.password;
    } else if (typed.hasUserinfo) {
        splitCredentials(typed.userinfo, user, password);
        user = percentDecode(user);
        password = percentDecode(password);
    }
    m_config.setUsername(simpleString(user));
    m_config.setPassword(simpleString(password));

    // -x (or --socks), else the environment; no_proxy applies to both.
    Environment const env = processEnvironment();
    std::string varName;
    std::string proxyText = m_o.noProxy         ? ""
                            : m_o.proxy.empty() ? environmentProxy(typed.scheme, env, varName)
                                                : m_o.proxy;
    m_proxy = ProxySetting();
    m_useProxy = !proxyText.empty() && !bypassesProxy(typed.host, noProxyList(env));
    if (m_useProxy) {
        if (!m_o.proxy.empty()) {
            m_proxy = m_o.proxySetting;
        } else if (!parseProxy(proxyText, m_proxy)) {
            a.exitCode = ExitUsage;
            a.result = -1;
            a.detail = "bad proxy in " + varName;
            return false;
        }
        if (m_o.hasProxyUser) {
            m_proxy.user = m_o.proxyUser;
            m_proxy.password = m_o.proxyPassword;
        }
    }
    m_config.setUseProxy(m_useProxy ? 1 : 0);
    m_config.setProxyType(m_proxy.type);
    m_config.setProxy(KvSimpleString(m_proxy.host.c_str()));
    m_config.setProxyPort(m_proxy.port);
    m_config.setSocksVersion(m_proxy.socksVersion);
    m_config.setSocksRemoteName(m_proxy.remoteName);
    m_config.setProxyUsername(KvSimpleString(m_proxy.user.c_str()));
    m_config.setProxyPassword(KvSimpleString(m_proxy.password.c_str()));

    // The library escapes nothing (setEncodeURL(0)): qzget has done what is needed.
    m_url = typed.scheme + "://" + typed.hostPort +
            (m_o.noEncode ? typed.rest : escapeTyped(typed.rest));
    m_path.clear();
    if (index < m_o.outputs.size()) {
        OutputSlot const& slot = m_o.outputs[index];
        m_path = slot.remoteName ? remoteFileName(typed) : slot.file;
        if (slot.remoteName && m_path.empty()) {
            a.exitCode = ExitWrite;
            a.result = -1;
            a.detail = "no usable file name in the URL for -O";
            return false;
        }
        // A file named "-" from -O; "-o -" is standard output.
        if (slot.remoteName && m_path == "-") m_path = "./-";
    }
    if (m_path == "-") m_path.clear();
    return resumeAtOffset(a);
}

// -C N resumes through save, which asks for the rest from the file's end: N has to be
// the size of the output file. False (with a's code set) when it is not.
bool Fetcher::resumeAtOffset(Attempt& a) {
    if (m_o.resumeAt <= 0) return true;
    struct stat st;
    long long size = -1;
    if (!m_path.empty() && ::stat(m_path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        size = static_cast<long long>(st.st_size);
    if (size == m_o.resumeAt) return true;
    a.exitCode = ExitRange;
    a.result = -1;
    a.detail = "-C " + std::to_string(m_o.resumeAt) + ": " +
               (m_path.empty() ? std::string("resuming needs -o FILE or -O")
                : size < 0     ? "no file " + m_path
                               : m_path + " holds " + std::to_string(size) +
                                 " bytes; qzget resumes only where the file ends");
    return false;
}

Fetcher::Attempt Fetcher::once(TypedURL const& typed) {
    Attempt a;
    Meter meter(!m_o.silent && isatty(STDERR_FILENO));
    OutputSink sink(m_path, meter);
    m_meter = &meter;
    m_sink = &sink;
    m_config.setHeadTrace([this](int incoming, KvSimpleString const& head) {
        trace(incoming, std::string(head.c_str(), head.length()));
    });
    KvSimpleString url = simpleString(m_url);
    unsigned int waitTime = static_cast<unsigned int>(m_o.connectTimeout);
    long long bytes = 0;
    double started = monotonicNow();
    if (m_o.resume) {
        meter.start(m_path);
        a.result = m_downloader.save(url, m_path.c_str(), waitTime, bytes, 1);
    } else {
        meter.start();
        a.result = m_downloader.stream(url, waitTime, sink, bytes);
        // 204 and 205 have no body by definition; the library hands out no other 2xx's.
        if (a.result == 204 || a.result == 205) a.result = KvDownloader::Ok;
        if (a.result == KvDownloader::Ok && !sink.commit()) a.result = KvDownloader::ErrFile;
        if (a.result != KvDownloader::Ok) sink.abandon();
        a.wroteStdout = m_path.empty() && sink.wroteBody();
    }
    double elapsed = monotonicNow() - started;
    meter.stop(a.result == KvDownloader::Ok);
    m_config.setHeadTrace(nullptr);
    m_meter = nullptr;
    m_sink = nullptr;
    a.detail = m_downloader.getTlsErrorText().c_str();
    a.exitCode = exitCodeFor(a.result, m_o.fail);
    if (a.result == KvHttpURLConnection::ErrConnect)
        a.exitCode =
            connectExitCode(m_useProxy, resolves(m_useProxy ? m_proxy.bareHost : typed.host),
                            elapsed, m_o.connectTimeout, m_o.maxTime);
    if (a.result == KvDownloader::ErrFile) a.detail = m_path.empty() ? "standard output" : m_path;
    return a;
}

// -v, -i and -D: each head as it goes out or comes in.
void Fetcher::trace(int incoming, std::string const& head) {
    if (m_o.verbose) {
        std::lock_guard<std::mutex> lock(stderrLock());
        if (m_meter != nullptr) m_meter->clearLine();
        std::string text = verboseText(incoming != 0, head);
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
    if (!incoming) return;
    // With -C the file takes only body bytes, so that it stays a copy: -i heads go to
    // standard output.
    if (m_o.include && m_o.resume) {
        std::fwrite(head.data(), 1, head.size(), stdout);
        std::fflush(stdout);
    } else if (m_o.include && m_sink != nullptr) {
        m_sink->heads += head;
    }
    m_dump.write(head);
}

int Fetcher::report(Attempt const& a) {
    int exitCode = a.exitCode;
    if (exitCode == ExitOk && m_dump.failed()) exitCode = ExitWrite;
    if (exitCode == ExitOk || (m_o.silent && !m_o.showError)) return exitCode;
    std::lock_guard<std::mutex> lock(stderrLock());
    if (a.result < 0) {
        std::fprintf(stderr, "qzget: %s (%s)\n", a.detail.c_str(), m_shown.c_str());
    } else if (a.result == KvDownloader::Ok) {
        std::fprintf(stderr, "qzget: could not write %s\n", m_o.dumpHeader.c_str());
    } else {
        std::string detail = a.detail.empty() ? "" : ": " + a.detail;
        std::fprintf(stderr, "qzget: error %d: %s%s (%s)\n", a.result,
                     KvGetResultText(a.result).c_str(), detail.c_str(), m_shown.c_str());
    }
    return exitCode;
}

}  // namespace qzget
