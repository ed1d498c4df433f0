/*
 * Compares how qzhttp and libcurl download and decode a large compressed text from a temporary
 * local nginx. runEncodingWorkloads picks the rows, makes the text once and has Origin write it,
 * compress it and serve it from a directory under /tmp. Both clients hold a reference to that
 * Origin and build their URLs from its port, so start must have succeeded before the first fetch.
 * Each chosen row is fetched once by each client and compared with the text before it goes to
 * runWorkload. Leaving the function destroys the Origin, which stops nginx and removes the
 * directory, on failure as well.
 */
#include "BenchEncoding.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "BenchClients.h"
#include "base/KvSimpleString.h"
#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvContentDecoder.h"

namespace bench {

namespace {

// 268435456 bytes, which still fits the int that QzhttpDecoding::fetch passes as the buffer size.
const std::size_t kTextBytes = 256u << 20;
// nginx is ready in milliseconds; room for a loaded machine.
const int kStartWaitMs = 10000;

// Lines of words drawn from a small vocabulary by a fixed generator, with numbers: text
// that compresses about as well as prose or markup (gzip to roughly a third).
std::string makeText(std::size_t n) {
    static char const* const words[] = {
        "the",    "of",      "and",     "to",     "in",      "a",        "is",     "that",
        "for",    "it",      "as",      "was",    "with",    "be",       "by",     "on",
        "not",    "he",      "this",    "are",    "or",      "his",      "from",   "at",
        "which",  "but",     "have",    "an",     "had",     "they",     "you",    "were",
        "their",  "one",     "all",     "we",     "can",     "her",      "has",    "there",
        "been",   "if",      "more",    "when",   "will",    "would",    "who",    "so",
        "server", "request", "header",  "body",   "stream",  "decoder",  "window", "block",
        "length", "chunk",   "connect", "socket", "content", "encoding", "gzip",   "brotli"};
    // Whole lines are appended until n is reached, so the text can run past n before it is cut;
    // the reserve spares regrowing a string this large on the way.
    std::string s;
    s.reserve(n + 128);
    // The seed is constant, so each run produces the same text and the same compressed sizes. It
    // must not be zero: the shift and xor steps below would then yield zero for ever.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t line = 0; s.size() < n; ++line) {
        s += std::to_string(line);
        int count = 6 + static_cast<int>(line % 9);
        for (int i = 0; i < count; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            s += ' ';
            // The table holds 64 words, so the remainder is the low six bits of x and each value
            // is a valid index.
            s += words[x % (sizeof words / sizeof words[0])];
            // Roughly one word in 29 is followed by a number from 0 to 99999, which breaks up the
            // repetition of the vocabulary.
            if (x % 29 == 0) {
                s += ' ';
                s += std::to_string(x % 100000);
            }
        }
        s += ".\n";
    }
    // Cuts the last line wherever n falls: the fetches compare their byte counts with exactly this
    // length.
    s.resize(n);
    return s;
}

// False if the file cannot be opened, is written short or fails on closing. fclose stands first in
// the condition so that it runs even after a short write, and its result counts because buffered
// bytes may reach the disk only then.
bool writeAll(std::string const& path, std::string const& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// Probes whether something listens on the loopback port by connecting and closing at once; no
// request is sent.
bool accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// nginx serving DIR/www: /live/ compresses text with gzip as it sends it (level 1, the
// default); /gz/ sends the .gz file beside the text (gzip_static); /br/ and /zstd/ send
// the .br and .zst files with their Content-Encoding line.
std::string nginxConf(std::string const& d, int port) {
    // Each path nginx writes to lies under d, so the run needs no system directories. gzip is
    // switched on only inside /live/, so the stored .br and .zst files are not compressed a second
    // time. alias replaces the location prefix: /br/text.txt.br is read from d/www/text.txt.br.
    return "worker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
           "/error.log;\nevents { worker_connections 64; }\nhttp {\n    access_log off;\n"
           "    client_body_temp_path " +
           d + "/body;\n    proxy_temp_path " + d + "/proxy;\n    fastcgi_temp_path " + d +
           "/fastcgi;\n    uwsgi_temp_path " + d + "/uwsgi;\n    scgi_temp_path " + d +
           "/scgi;\n    sendfile on;\n    tcp_nopush on;\n"
           "    types { text/plain txt br zst; }\n    server {\n        listen 127.0.0.1:" +
           std::to_string(port) + ";\n        root " + d +
           "/www;\n"
           "        location /live/ { alias " +
           d +
           "/www/; gzip on; gzip_types text/plain; gzip_min_length 0; }\n"
           "        location /gz/ { alias " +
           d +
           "/www/; gzip_static on; }\n"
           "        location /br/ { alias " +
           d +
           "/www/; add_header Content-Encoding br; }\n"
           "        location /zstd/ { alias " +
           d + "/www/; add_header Content-Encoding zstd; }\n    }\n}\n";
}

// The nginx of the rows, stopped by PID and reaped, and its directory removed.
class Origin {
public:
    // nginx is stopped and waited for before the directory goes, since its logs and temporary
    // files are in there. The test on pid matters: kill with -1 would signal every process this
    // user may signal.
    ~Origin() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }

    // Returns true once nginx accepts connections. A failure at any step just returns false and
    // leaves the cleanup to the destructor, which goes by what dir and pid hold at that point.
    bool start(std::string const& text) {
        char pattern[] = "/tmp/qzhttp-bench-enc.XXXXXX";
        // mkdtemp fills in the X characters in place, so the pattern has to be a writable array.
        // dir is set only after it succeeds, so the destructor removes nothing that was not
        // created here.
        if (!mkdtemp(pattern)) return false;
        dir = pattern;
        std::string const www = dir + "/www";
        std::string const file = www + "/text.txt";
        if (std::system(("mkdir -p '" + www + "'").c_str()) != 0 || !writeAll(file, text))
            return fail("cannot write " + file);
        // The files compressed beforehand, as a site would serve them.
        struct {
            char const* command;
            char const* suffix;
        } const encoders[] = {
            {"gzip -6 -c", ".gz"}, {"brotli -q 5 -c", ".br"}, {"zstd -3 -q -c", ".zst"}};
        for (auto const& e : encoders) {
            std::string command =
                std::string(e.command) + " '" + file + "' > '" + file + e.suffix + "'";
            // The shell also returns non-zero when the tool is not installed. All three encoders
            // must succeed, whichever rows were chosen.
            if (std::system(command.c_str()) != 0) return fail("failed: " + command);
            struct stat st;
            if (stat((file + e.suffix).c_str(), &st) == 0)
                std::fprintf(stderr, "== text.txt%s: %.1f MiB\n", e.suffix,
                             static_cast<double>(st.st_size) / (1 << 20));
        }
        // mkdtemp creates the directory for its owner alone, while nginx started by root may run
        // its worker as another user. The capital X adds search permission to directories without
        // making the plain files executable.
        if (std::system(("chmod -R a+rX '" + dir + "'").c_str()) != 0) return fail("chmod");
        port = freeLoopbackPort();
        std::string const conf = dir + "/nginx.conf";
        if (port == 0 || !writeAll(conf, nginxConf(dir, port))) return fail("nginx.conf");
        pid = fork();
        if (pid == 0) {
            std::string log = dir + "/stdout.log";
            std::freopen(log.c_str(), "w", stdout);
            // Opened for appending, because "w" here would truncate the log that stdout has just
            // opened.
            std::freopen(log.c_str(), "a", stderr);
            // "daemon off;" keeps nginx in the forked process, so pid is the process to signal and
            // wait for. -e names the error log for messages written before the configuration is
            // read.
            execlp("nginx", "nginx", "-p", dir.c_str(), "-c", conf.c_str(), "-e",
                   (dir + "/error.log").c_str(), "-g", "daemon off;", static_cast<char*>(nullptr));
            // Reached only if execlp failed. _exit skips the exit handlers and the flushing of
            // stdio buffers copied from the parent; the loop below then sees the child end.
            _exit(127);
        }
        if (pid < 0) return fail("fork");
        // Up to 1000 tries, 10 ms apart.
        for (int waited = 0; waited < kStartWaitMs; waited += 10) {
            if (accepts(port)) return true;
            // With WNOHANG the call returns 0 while nginx still runs. Once it returns pid the
            // child is reaped and its number may be reused, so pid is reset to keep the destructor
            // from signalling it.
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return fail("nginx exited; see " + dir + "/error.log");
            }
            usleep(10 * 1000);
        }
        return fail("nginx did not listen");
    }

    std::string url(std::string const& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

private:
    bool fail(std::string const& why) {
        std::fprintf(stderr, "encoding rows: %s\n", why.c_str());
        return false;
    }

    // Empty until the directory exists.
    std::string dir;
    int port = 0;
    // Positive only while there is a child to stop and reap.
    pid_t pid = -1;
};

// qzhttp's get into the caller's buffer, decoding, a new connection each time.
class QzhttpDecoding : public Client {
public:
    explicit QzhttpDecoding(Origin const& origin, unsigned timeOut)
        : origin(origin), timeOut(timeOut), downloader(&config) {
        config.setAcceptEncoding(1);
    }
    char const* name() const override { return "qzhttp (setAcceptEncoding(1))"; }
    // Checked by the rows against the text instead of the pattern of the other bodies.
    bool decodes() const override { return false; }
    // A return code of 0 is not enough: the decoded byte count must equal len as well, so a body
    // that ends early counts as a failure.
    bool fetch(std::string const& path, unsigned char* buf, std::size_t len) override {
        long long bodyBytes = 0;
        int rc = downloader.get(QZ_HTTP::KvSimpleString(origin.url(path).c_str()), buf,
                                static_cast<int>(len), timeOut, bodyBytes);
        if (rc == 0 && bodyBytes == static_cast<long long>(len)) return true;
        lastError = "KvDownloader::get returned " + std::to_string(rc) + " after " +
                    std::to_string(bodyBytes) + " decoded bytes";
        return false;
    }

private:
    // Held by reference, so the Origin must outlive this client.
    Origin const& origin;
    unsigned timeOut;
    // Declared before downloader, which takes its address: members are built in this order and
    // destroyed in reverse, so config exists for the whole life of downloader.
    QZ_HTTP::KvDownloaderConfig config;
    QZ_HTTP::KvDownloader downloader;
};

struct CurlSink {
    unsigned char* buf;
    std::size_t len;
    std::size_t pos;
};

// Stores what fits and reports all bytes as taken, because libcurl aborts a transfer whose
// callback returns a smaller count. With len 100 and pos 90, a piece of 16 bytes stores 10 and
// returns 16. pos never passes len, so the subtraction cannot wrap.
std::size_t curlWrite(char* data, std::size_t size, std::size_t n, void* user) {
    CurlSink* sink = static_cast<CurlSink*>(user);
    std::size_t bytes = size * n;
    std::size_t copy = bytes < sink->len - sink->pos ? bytes : sink->len - sink->pos;
    std::memcpy(sink->buf + sink->pos, data, copy);
    sink->pos += copy;
    return bytes;
}

// libcurl decoding every coding it was built with (CURLOPT_ACCEPT_ENCODING ""), a fresh
// handle per request.
class CurlDecoding : public Client {
public:
    explicit CurlDecoding(Origin const& origin, unsigned timeOut)
        : origin(origin), timeOut(timeOut) {}
    char const* name() const override { return "libcurl (ACCEPT_ENCODING \"\")"; }
    bool decodes() const override { return false; }
    bool fetch(std::string const& path, unsigned char* buf, std::size_t len) override {
        CURL* h = curl_easy_init();
        CurlSink sink{buf, len, 0};
        std::string url = origin.url(path);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curlWrite);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
        // libcurl decodes before it calls curlWrite, so sink.pos counts decoded bytes.
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeOut));
        // An empty proxy string overrides any proxy set in the environment, keeping the request on
        // loopback.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        CURLcode rc = curl_easy_perform(h);
        long status = 0;
        // Must be read before the cleanup, which frees the handle.
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(h);
        if (rc == CURLE_OK && status == 200 && sink.pos == len) return true;
        lastError = std::string("libcurl: ") + curl_easy_strerror(rc) + ", status " +
                    std::to_string(status) + ", " + std::to_string(sink.pos) + " bytes";
        return false;
    }

private:
    Origin const& origin;
    unsigned timeOut;
};

// title is also what the caller's filter is matched against, and coding decides whether this build
// can run the row.
struct Row {
    std::string title;
    std::string path;
    QZ_HTTP::KvContentDecoder::Coding coding;
};

std::vector<Row> rows() {
    using QZ_HTTP::KvContentDecoder;
    // The gzip_static row asks for text.txt and nginx picks the .gz file beside it; the br and
    // zstd rows have to name the compressed file themselves.
    return {{"14a. 256 MiB text, gzip compressed by nginx as it sends (chunked)", "/live/text.txt",
             KvContentDecoder::Gzip},
            {"14b. 256 MiB text, gzip file (gzip_static)", "/gz/text.txt", KvContentDecoder::Gzip},
            {"14c. 256 MiB text, br file", "/br/text.txt.br", KvContentDecoder::Brotli},
            {"14d. 256 MiB text, zstd file", "/zstd/text.txt.zst", KvContentDecoder::Zstd}};
}

}  // namespace

// Returns false as soon as a row fails, and true when no row was left to run.
bool runEncodingWorkloads(int rounds, unsigned timeOut, std::string const& only, Buffer const& buf,
                          std::vector<Result>& out) {
    std::vector<Row> chosen;
    for (Row const& r : rows()) {
        // A substring match on the title: "14b" selects one row, "gzip" selects 14a and 14b.
        if (r.title.find(only) == std::string::npos) continue;
        // A build without libbrotlidec or libzstd has nothing to compare for them.
        if (!QZ_HTTP::KvContentDecoder::isBuilt(r.coding)) {
            std::fprintf(stderr, "== %s: skipped, this build does not decode it\n",
                         r.title.c_str());
            continue;
        }
        chosen.push_back(r);
    }
    // Comes before the buffer check and the making of the text, so a run that filters these rows
    // out pays nothing for them.
    if (chosen.empty()) return true;
    if (buf.size < kTextBytes) {
        std::fprintf(stderr, "encoding rows: the buffer is too small\n");
        return false;
    }
    std::fprintf(stderr, "== encoding rows: writing and compressing %zu MiB of text\n",
                 kTextBytes >> 20);
    std::string const text = makeText(kTextBytes);
    // Declared before the two clients, so it is destroyed after them and their references stay
    // valid.
    Origin origin;
    if (!origin.start(text)) return false;
    QzhttpDecoding qzhttp(origin, timeOut);
    CurlDecoding curl(origin, timeOut);
    for (Row const& r : chosen) {
        std::fprintf(stderr, "== %s\n", r.title.c_str());
        for (Client* c : {static_cast<Client*>(&qzhttp), static_cast<Client*>(&curl)}) {
            // Clears what the previous fetch left; otherwise a client that wrote too little could
            // pass the comparison on the other's bytes.
            std::memset(buf.data, 0, kTextBytes);
            if (!c->fetch(r.path, buf.data, kTextBytes)) {
                std::fprintf(stderr, "%s: %s failed: %s\n", r.title.c_str(), c->name(),
                             c->error().c_str());
                return false;
            }
            if (std::memcmp(buf.data, text.data(), kTextBytes) != 0) {
                std::fprintf(stderr, "%s: %s: the decoded body is not the text\n", r.title.c_str(),
                             c->name());
                return false;
            }
        }
        // Reached only when both clients have produced the exact text, so wrong output is never
        // timed. The workload points to the same two client objects that were just checked.
        Workload w{r.title, r.path, kTextBytes,
                   1,       rounds, {{&qzhttp, Role::Subject}, {&curl, Role::Baseline}}};
        if (!runWorkload(w, buf, out)) return false;
    }
    return true;
}

}  // namespace bench
