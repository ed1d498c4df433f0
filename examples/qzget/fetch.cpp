/*
 * Carries a URL from the options to an exit code, retries included. Fetcher::fetch builds a
 * Transfer, lets it prepare the shared config, repeats attempts until retryDelay declines, and
 * ends with finish. While the library runs, it calls back into the Transfer: trace sees each head
 * and notes statuses, redirects and refused tunnels, and decideOutput uses these to choose where
 * the body goes. Each attempt leaves its outcome in m_a and its figures in m_facts, which the
 * retry decision, the message and the -w text then read.
 */
#include "qzget/fetch.h"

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
#include "qzget/text.h"

using QZ_HTTP::KvDownloader;
using QZ_HTTP::KvDownloaderConfig;
using QZ_HTTP::KvGetResultText;
using QZ_HTTP::KvHttpURLConnection;
using QZ_HTTP::KvRequest;
using QZ_HTTP::KvSimpleString;

namespace qzget {

namespace {

// Passes the length along instead of leaving it to be found from the terminating zero; text()
// below does the same in the other direction.
KvSimpleString simpleString(std::string const& text) {
    return KvSimpleString(text.c_str(), static_cast<unsigned int>(text.size()));
}

std::string text(KvSimpleString const& s) { return std::string(s.c_str(), s.length()); }

// Other 3xx codes, such as 304, do not count as redirects here.
bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// The status counts whatever the exit code is: a 503 without -f has exit code 0 and is still
// retried.
bool retryable(int exitCode, int status) {
    return exitCode == ExitConnect || exitCode == ExitTimeOut || status == 408 || status == 429 ||
           (status >= 500 && status <= 599);
}

// index must be a valid position in o.urls, as it is used unchecked. The options, data and dump
// are kept as references, not copies.
Transfer::Transfer(Options const& o, std::string const& data, DumpFile& dump, size_t index)
    : m_o(o), m_data(data), m_dump(dump), m_index(index), m_typed(splitTyped(o.urls[index])) {
    m_shown = shownURL(m_typed);
}

// Fetcher uses one config for its URLs in turn, so whatever depends on the URL has to be set here
// every time, also when it is empty or off. Otherwise the previous URL's value would stay in
// force.
bool Transfer::prepare(KvDownloaderConfig& config) {
    TypedURL const& typed = m_typed;
    config.setAuthProfile(m_o.authProfile);
    config.setHttpVersion(m_o.httpVersion);
    int const negotiateBit = QZ_HTTP::KvDownloaderConfig::AuthNegotiate;
    // The Negotiate bit survives only if Negotiate was asked for on the server side. The proxy's
    // set is either that bit alone or everything but it.
    config.setServerAuthSchemes(m_o.negotiate ? m_o.authSchemes : m_o.authSchemes & ~negotiateBit);
    config.setProxyAuthSchemes(
        m_o.proxyNegotiate ? negotiateBit : QZ_HTTP::KvDownloaderConfig::AuthAll & ~negotiateBit);
    // One switch serves server and proxy together; the two scheme masks above keep Negotiate away
    // from the side that did not ask for it.
    config.setNegotiate(m_o.negotiate || m_o.proxyNegotiate ? 1 : 0);
    // Both "no -L" and "-L with --max-redirs 0" arrive at the library as 0; decideOutput tells
    // them apart later.
    config.setFollowRedirects(m_o.location ? static_cast<int>(m_o.maxRedirs) : 0);
    config.setMaxTime(static_cast<unsigned int>(m_o.maxTime));
    // Keeping the connection open only pays when another URL may follow on it.
    config.setKeepAlive(m_o.urls.size() > 1 ? 1 : 0);
    config.setEncodeURL(0);
    // Agent and CA file are set only when given. They come from the options and not from the URL,
    // so nothing stale can carry over between URLs.
    if (!m_o.agent.empty()) config.setAgentStr(m_o.agent.c_str());
    if (!m_o.caFile.empty()) config.setCAFile(KvSimpleString(m_o.caFile.c_str()));
    config.setVerifyPeer(m_o.insecure ? 0 : 1);
    config.setAcceptEncoding(m_o.compressed ? 1 : 0);
    std::string user, password;
    bool hasUser = m_o.hasUser || typed.hasUserinfo;
    // A login from the options wins over one typed in the URL. The URL's login is split before it
    // is decoded, so that a separator written percent-encoded stays part of the name or password.
    if (m_o.hasUser) {
        user = m_o.user;
        password = m_o.password;
    } else if (typed.hasUserinfo) {
        splitCredentials(typed.userinfo, user, password);
        user = percentDecode(user);
        password = percentDecode(password);
    }
    // Set even when both are empty, so that a URL without a login clears the one the previous URL
    // left in the config.
    config.setUsername(simpleString(user));
    config.setPassword(simpleString(password));
    config.setPreemptiveBasic(hasUser && m_o.preemptiveBasic ? 1 : 0);

    // -x (or --socks), else the environment; no_proxy applies to both.
    Environment const env = processEnvironment();
    std::string varName;
    // An empty text means a direct connection. varName is filled only on the environment path,
    // where the error message below needs it.
    std::string proxyText = m_o.noProxy         ? ""
                            : m_o.proxy.empty() ? environmentProxy(typed.scheme, env, varName)
                                                : m_o.proxy;
    // Back to the defaults first, since the fields are copied into the config further down even
    // when no proxy is used.
    m_proxy = ProxySetting();
    m_useProxy = !proxyText.empty() && !bypassesProxy(typed.host, noProxyList(env));
    if (m_useProxy) {
        // A proxy from the options is already parsed; one from the environment is parsed only now,
        // so a bad value shows up as a usage error of this URL.
        if (!m_o.proxy.empty()) {
            m_proxy = m_o.proxySetting;
        } else if (!parseProxy(proxyText, m_proxy)) {
            m_a.exitCode = ExitUsage;
            m_a.result = -1;
            m_a.detail = "bad proxy in " + varName;
            return false;
        }
        // Separately given proxy credentials replace those that came with the proxy setting,
        // whichever source it had.
        if (m_o.hasProxyUser) {
            m_proxy.user = m_o.proxyUser;
            m_proxy.password = m_o.proxyPassword;
        }
    }
    config.setUseProxy(m_useProxy ? 1 : 0);
    config.setProxyType(m_proxy.type);
    config.setProxy(KvSimpleString(m_proxy.host.c_str()));
    config.setProxyPort(m_proxy.port);
    config.setSocksVersion(m_proxy.socksVersion);
    config.setSocksRemoteName(m_proxy.remoteName);
    config.setProxyUsername(KvSimpleString(m_proxy.user.c_str()));
    config.setProxyPassword(KvSimpleString(m_proxy.password.c_str()));

    // The library escapes nothing (setEncodeURL(0)): qzget has done what is needed.
    std::string const upload = m_index < m_o.uploads.size() ? m_o.uploads[m_index] : "";
    std::string rest = upload.empty() ? typed.rest : uploadTarget(typed.rest, upload);
    m_url = typed.scheme + "://" + typed.hostPort + (m_o.noEncode ? rest : escapeTyped(rest));
    // The plan is made once per URL and applied to a fresh request in each attempt.
    m_plan = planRequest(m_o.method, m_o.head, !m_o.data.empty(), m_data, hasJson(m_o), upload,
                         m_o.headers);
    // An empty path stands for standard output. A URL with no output slot of its own keeps it.
    m_path.clear();
    m_headerName = false;
    if (m_index < m_o.outputs.size()) {
        OutputSlot const& slot = m_o.outputs[m_index];
        m_path = slot.remoteName ? remoteFileName(typed) : slot.file;
        m_headerName = slot.remoteName && m_o.remoteHeaderName;
        // With -J an empty name is still acceptable at this point, because the response may supply
        // one; decideOutput fails the attempt if it does not.
        if (slot.remoteName && m_path.empty() && !m_headerName) {
            m_a.exitCode = ExitWrite;
            m_a.result = -1;
            m_a.detail = "no usable file name in the URL for -O";
            return false;
        }
        // A file named "-" from -O; "-o -" is standard output.
        if (slot.remoteName && m_path == "-") m_path = "./-";
    }
    // Has to follow the "./-" replacement above, so that a remote file really named "-" is not
    // turned into standard output.
    if (m_path == "-") m_path.clear();
    if (!resumeAtOffset()) return false;
    // Tells finish that m_started is valid. The clock starts once and is not reset by retries.
    m_prepared = true;
    m_started = monotonicNow();
    return true;
}

// -C N resumes through save, which asks for the rest from the file's end: N has to be
// the size of the output file. False (with the outcome set) when it is not.
bool Transfer::resumeAtOffset() {
    if (m_o.resumeAt <= 0) return true;
    struct stat st;
    // Stays -1 for standard output, a missing file or anything but a regular file. None of these
    // can equal a positive offset, so they all reach the error below.
    long long size = -1;
    if (!m_path.empty() && ::stat(m_path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        size = static_cast<long long>(st.st_size);
    // With -C 500 a file of 500 bytes passes, while one of 300 bytes is refused with its size in
    // the message.
    if (size == m_o.resumeAt) return true;
    m_a.exitCode = ExitRange;
    m_a.result = -1;
    m_a.detail = "-C " + std::to_string(m_o.resumeAt) + ": " +
                 (m_path.empty() ? std::string("resuming needs -o FILE or -O")
                  : size < 0     ? "no file " + m_path
                                 : m_path + " holds " + std::to_string(size) +
                                   " bytes; qzget resumes only where the file ends");
    return false;
}

// Where the body goes, once its head is here: nowhere for -f and a status of 400 or
// above; with -J, to the Content-Disposition name when it gives one (never over a file).
int Transfer::decideOutput(OutputSink& sink) {
    // The response may not carry its status yet; the head trace has then already noted it in
    // m_lastStatus.
    int status = m_response.getStatus() != 0 ? m_response.getStatus() : m_lastStatus;
    // The proxy's answer to CONNECT is no answer of the server: nothing of it is written.
    if (m_tunnelRefused) return KvDownloader::ErrStopped;
    // endAttempt turns this stop back into Ok, so that the status picks the exit code.
    if (m_o.fail && status >= 400) return KvDownloader::ErrStopped;
    // --max-redirs 0 with -L: a redirect is one too many, as with curl.
    if (m_o.location && m_o.maxRedirs == 0 && isRedirect(status) &&
        m_response.getHeader("Location").length() > 0)
        return KvDownloader::ErrTooManyRedirects;
    if (!m_headerName) return KvDownloader::Ok;
    std::string name = dispositionFileName(text(m_response.getHeader("Content-Disposition")));
    if (name.empty()) {
        // The sink's path is still the name taken from the URL, which serves as the fallback when
        // the header gives none.
        if (sink.path().empty()) return KvDownloader::ErrFile;  // no name from the URL either
        return KvDownloader::Ok;
    }
    // A name "-" gets the same "./" prefix as in prepare, so that it stays a file.
    sink.setPath(name == "-" ? "./-" : name, true);
    return KvDownloader::Ok;
}

// Rebuilds everything an attempt can change, so that a retry starts with no trace of the one
// before. A true return must be followed by endAttempt.
bool Transfer::beginAttempt(KvDownloaderConfig& config, Meter* sum) {
    m_a = Attempt();
    // The old sink was built on the old meter, so it is destroyed before the meter is replaced.
    m_sink.reset();
    m_meter = sum != nullptr ? std::make_unique<Meter>(false, sum)
                             : std::make_unique<Meter>(!m_o.silent && isatty(STDERR_FILENO));
    m_sink = std::make_unique<OutputSink>(m_path, *m_meter);
    // The callbacks set here capture this, which holds because a Transfer cannot be copied and
    // owns both sink and request.
    m_sink->decide = [this](OutputSink& s) { return decideOutput(s); };
    m_redirects = 0;
    m_lastStatus = 0;
    m_sentConnect = m_tunnelRefused = false;
    m_response.clear();
    m_request = std::make_unique<KvRequest>(simpleString(m_url));
    m_uploaded = 0;
    // The count goes to the meter for display and is kept in m_uploaded for -w.
    m_request->setUploadProgress([this](long long now, long long total) {
        m_meter->setUpload(now, total);
        m_uploaded = now;
        return true;
    });
    // Fails before the head trace is set and the meter started, so there is nothing for endAttempt
    // to undo and the caller may skip it.
    if (!applyPlan(m_plan, *m_request)) {
        m_a.result = -1;
        m_a.exitCode = ExitReadFile;
        m_a.detail = "could not read " + m_plan.bodyFile;
        return false;
    }
    config.setHeadTrace([this](int incoming, KvSimpleString const& head) {
        trace(incoming, std::string(head.c_str(), head.length()));
    });
    m_attemptStarted = monotonicNow();
    m_meter->start();
    return true;
}

// The order matters: first the exit code is corrected, then the output is kept or dropped by it,
// then the detail and the facts are filled in.
void Transfer::endAttempt(KvDownloaderConfig& config, int result, std::string const& tlsError) {
    Attempt& a = m_a;
    OutputSink& sink = *m_sink;
    a.result = result;
    a.status = m_response.getStatus();
    a.exitCode = exitCodeFor(a.result, a.status, m_o.fail);
    // -f stopped the body of a status of 400 or above: the status is what counts.
    if (a.result == KvDownloader::ErrStopped && m_o.fail && a.status >= 400) {
        // ErrStopped had been mapped to ExitOther. As Ok with -f, a 404 now gives 22 and a 401
        // gives 67.
        a.result = KvDownloader::Ok;
        a.exitCode = exitCodeFor(a.result, a.status, m_o.fail);
    }
    // Without this a refused tunnel could pass for success when -f is off. A 407 gives 67, and
    // another refusal such as 403 gives 56. The result becomes Ok so that report names the status.
    if (m_tunnelRefused && (a.result == KvDownloader::Ok || a.result == KvDownloader::ErrStopped)) {
        a.result = KvDownloader::Ok;
        a.exitCode = a.status == 407 ? ExitLogin : ExitReceive;
    }
    // Bytes already on standard output cannot be taken back, so such an attempt is not repeated.
    a.wroteStdout = sink.path().empty() && sink.wroteBody();
    // --retry would try again after a retryable status, whose body is then not kept.
    bool retrying = mayRetry() && retryable(a.exitCode, a.status) && !a.wroteStdout;
    // A 503 without -f has exit code 0 but is not committed while retries remain; on the last
    // attempt it is. A failed commit turns the success into a write error.
    if (a.exitCode == ExitOk && !retrying && !sink.commit()) {
        a.result = KvDownloader::ErrFile;
        a.exitCode = ExitWrite;
    }
    // Also reached with result Ok, for instance for a 404 with -f.
    if (a.result != KvDownloader::Ok || a.exitCode != ExitOk || retrying) sink.abandon();
    double elapsed = monotonicNow() - m_attemptStarted;
    m_meter->stop(a.result == KvDownloader::Ok);
    // The trace captures this Transfer, while the config lives on in its owner, so it must not
    // stay set.
    config.setHeadTrace(nullptr);
    // Later assignments override earlier ones, so the most specific reason is what remains.
    a.detail = tlsError;
    if (m_tunnelRefused) a.detail = "the proxy refused the tunnel";
    // May change ExitConnect to a resolve failure, which retryable does not accept by its exit
    // code.
    if (a.result == KvHttpURLConnection::ErrConnect)
        connectFailed(m_response.getConnectFailure(), elapsed);
    if (a.result == KvDownloader::ErrFile) {
        a.detail = sink.path().empty() ? "standard output" : sink.path();
        if (sink.refusedExisting())
            a.detail = "refusing to overwrite " + sink.path() + ": it exists";
        if (m_headerName && sink.path().empty()) a.detail = "no usable file name for -O -J";
    }

    // Overwritten by each attempt, so -w describes the last one.
    m_facts.httpCode = a.status;
    m_facts.httpVersion = m_response.getVersion();
    // What came over the connection, as curl counts it (before any decoding).
    m_facts.sizeDownload = m_response.getWireBytes();
    m_facts.sizeUpload = m_uploaded;
    std::string url = text(m_response.getURL());
    // Falls back to the requested URL when the response names none.
    m_facts.urlEffective = url.empty() ? m_url : url;
    m_facts.contentType = text(m_response.getHeader("Content-Type"));
    m_facts.numRedirects = m_redirects - (isRedirect(a.status) ? 1 : 0);
    // Headers of an earlier attempt would otherwise pile up in front of these.
    m_facts.headers.clear();
    for (int i = 0; i < m_response.getHeaderCount(); ++i)
        m_facts.headers.emplace_back(text(m_response.getHeaderName(i)),
                                     text(m_response.getHeaderValue(i)));
}

// Stands in for both beginAttempt and endAttempt. save is given the path and writes the file
// itself, so no OutputSink is made and wroteStdout stays false.
void Transfer::resume(KvDownloader& downloader, KvDownloaderConfig& config) {
    Attempt& a = m_a;
    a = Attempt();
    m_meter = std::make_unique<Meter>(!m_o.silent && isatty(STDERR_FILENO));
    m_redirects = 0;
    m_lastStatus = 0;
    config.setHeadTrace([this](int incoming, KvSimpleString const& head) {
        trace(incoming, std::string(head.c_str(), head.length()));
    });
    long long bytes = 0;
    double started = monotonicNow();
    m_meter->start(m_path);
    a.result = downloader.save(simpleString(m_url), m_path.c_str(), waitTime(), bytes, 1);
    double elapsed = monotonicNow() - started;
    m_meter->stop(a.result == KvDownloader::Ok);
    config.setHeadTrace(nullptr);
    // save returns either a status or a library code in one number: 404 is itself the status,
    // while for a code below 100 the last head seen supplies it, or 0 if none came.
    a.status = a.result >= 100 ? a.result : m_lastStatus;
    a.detail = downloader.getTlsErrorText().c_str();
    a.exitCode = resumeExitCode(a.result);
    if (a.result == KvHttpURLConnection::ErrConnect)
        connectFailed(downloader.getLastConnectFailure(), elapsed);
    if (a.result == KvDownloader::ErrFile) a.detail = m_path;
    // save hands back no KvResponse, so headers, content type and HTTP version are not filled in
    // on this path.
    m_facts.httpCode = a.status;
    m_facts.sizeDownload = bytes;
    m_facts.urlEffective = text(downloader.getLastURL());
    if (m_facts.urlEffective.empty()) m_facts.urlEffective = m_url;
    m_facts.numRedirects = m_redirects - (isRedirect(a.status) ? 1 : 0);
}

// Through a proxy the name that failed to resolve is the proxy's, hence the different code.
void Transfer::connectFailed(int failure, double elapsed) {
    m_a.exitCode = connectExitCode(m_useProxy, failure, elapsed, m_o.connectTimeout, m_o.maxTime);
}

// Call it exactly once after each attempt, since it advances both the attempt count and the wait.
// The waits run 1, 2, 4 and so on to 512, then stay at 600 seconds.
bool Transfer::retryDelay(double& delay) {
    Attempt const& a = m_a;
    bool again = mayRetry() && retryable(a.exitCode, a.status) && !a.wroteStdout;
    // mayRetry has been asked before this increment, so 3 retries allow 4 attempts. The first
    // failure then reports "3 left", counting the retry about to start.
    long const ended = m_attempts++;
    if (!again) return false;
    delay = m_delay;
    m_delay = std::min(m_delay * 2, kMaxRetryDelay);
    if (!m_o.silent || m_o.showError) {
        std::lock_guard<std::mutex> lock(stderrLock());
        clearMeter();
        // With result Ok it was the status, such as 503, that called for the retry.
        int code = a.result == KvDownloader::Ok ? a.status : a.result;
        std::fprintf(stderr, "qzget: error %d: %s (%s); retrying in %.0f s, %ld left\n", code,
                     KvGetResultText(code).c_str(), m_shown.c_str(), delay, m_o.retries - ended);
    }
    return true;
}

// The total time covers all attempts and the waits between them. report goes first because it can
// still change the exit code, and -w has to show the final one.
int Transfer::finish() {
    if (m_prepared) m_facts.timeTotal = monotonicNow() - m_started;
    int exitCode = report();
    writeOut(exitCode);
    return exitCode;
}

// Called with stderrLock() held: the meter's line (with -Z the combined one) makes room.
void Transfer::clearMeter() {
    // There is no meter yet when prepare failed, and report comes through here all the same.
    if (m_meter != nullptr) m_meter->clearLine();
}

// -v, -i, -I and -D: each head as it goes out or comes in.
void Transfer::trace(int incoming, std::string const& head) {
    if (m_o.verbose) {
        std::lock_guard<std::mutex> lock(stderrLock());
        clearMeter();
        std::string text = verboseText(incoming != 0, head);
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
    if (!incoming) {
        // Each outgoing head sets this anew. Once the tunnel stands and the real request goes out,
        // a 404 from the server is no longer taken for the proxy's answer.
        m_sentConnect = head.compare(0, 8, "CONNECT ") == 0;
        return;
    }
    m_lastStatus = headStatus(head);
    // An interim 1xx decides nothing. A 407 marks the tunnel as refused, and a 200 to a repeated
    // CONNECT clears the mark again.
    if (m_sentConnect && m_lastStatus >= 200) m_tunnelRefused = m_lastStatus >= 300;
    if (m_o.location && isRedirect(m_lastStatus)) ++m_redirects;
    // With -C the file takes only body bytes, so that it stays a copy: -i heads go to
    // standard output.
    if (m_o.include && m_o.resume) {
        std::fwrite(head.data(), 1, head.size(), stdout);
        std::fflush(stdout);
    } else if ((m_o.include || m_o.head) && m_sink != nullptr) {
        // Collected in the sink instead of written at once, because decideOutput may still change
        // where the output goes.
        m_sink->heads += head;
    }
    // Each incoming head gets here, including interim ones, redirects and a proxy's answers.
    m_dump.write(head);
}

int Transfer::report() {
    Attempt const& a = m_a;
    int exitCode = a.exitCode;
    // A failed -D file spoils only a success; an earlier failure keeps its own code.
    if (exitCode == ExitOk && m_dump.failed()) exitCode = ExitWrite;
    if (exitCode == ExitOk || (m_o.silent && !m_o.showError)) return exitCode;
    std::lock_guard<std::mutex> lock(stderrLock());
    clearMeter();
    // Refused before any request: the library has no text for this, so the detail is the whole
    // message.
    if (a.result < 0) {
        std::fprintf(stderr, "qzget: %s (%s)\n", a.detail.c_str(), m_shown.c_str());
    } else if (a.result == KvDownloader::Ok && exitCode == ExitWrite) {
        // Result Ok with ExitWrite can only mean the -D file, since a failed output file has
        // result ErrFile.
        std::fprintf(stderr, "qzget: could not write %s\n", m_o.dumpHeader.c_str());
    } else {
        // A status that failed (-f, -C) is told as a result code is.
        int code = a.result == KvDownloader::Ok ? a.status : a.result;
        std::string detail = a.detail.empty() ? "" : ": " + a.detail;
        std::fprintf(stderr, "qzget: error %d: %s%s (%s)\n", code, KvGetResultText(code).c_str(),
                     detail.c_str(), m_shown.c_str());
    }
    return exitCode;
}

// The text itself is printed even with -s; only the warnings about unknown variables are held
// back.
void Transfer::writeOut(int exitCode) {
    if (m_o.writeOut.empty()) return;
    m_facts.exitCode = exitCode;
    std::vector<std::string> unknown;
    std::string out = writeOutText(m_o.writeOut, m_facts, unknown);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    if (m_o.silent && !m_o.showError) return;
    std::lock_guard<std::mutex> lock(stderrLock());
    for (std::string const& name : unknown)
        std::fprintf(stderr, "qzget: unknown --write-out variable: '%s'\n", name.c_str());
}

// The downloader gets a pointer to m_config, so m_config must stay declared before m_downloader to
// be constructed first and destroyed last.
Fetcher::Fetcher(Options const& o, std::string const& data, DumpFile& dump)
    : m_o(o), m_data(data), m_dump(dump), m_downloader(&m_config) {}

int Fetcher::fetch(size_t index) {
    Transfer t(m_o, m_data, m_dump, index);
    // The outcome is already set in the Transfer, so finish can report it without an attempt.
    if (!t.prepare(m_config)) return t.finish();
    for (double delay = 0;;) {
        if (m_o.resume) {
            t.resume(m_downloader, m_config);
        } else {
            once(t);
        }
        if (!t.retryDelay(delay)) break;
        // Converted to whole milliseconds: the longest wait of 600 s is 600000, which fits a
        // 32-bit long.
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(delay * 1000)));
    }
    return t.finish();
}

// One attempt through perform; a request that cannot be made ends as refused.
void Fetcher::once(Transfer& t) {
    // The outcome is then ExitReadFile with no status, which retryDelay does not retry, so the
    // loop in fetch ends.
    if (!t.beginAttempt(m_config, nullptr)) return;
    int result = m_downloader.perform(t.request(), t.response(), t.sink(), t.waitTime());
    t.endAttempt(m_config, result, m_downloader.getTlsErrorText().c_str());
}

}  // namespace qzget
