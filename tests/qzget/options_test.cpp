// qzget's command line in-process: good command lines and the fields they set, bad ones
// and their usage errors (never showing a password), the warning for extra outputs, and
// the passwords overwritten in argv once read.

#include "qzget/options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "download/KvDownloaderConfig.h"

using namespace qzget;
using QZ_HTTP::KvDownloaderConfig;

namespace {

// A command line as main gets it: writable words after "qzget", and what parsing made of
// them and of the words.
struct Parsed {
    // The parser's verdict: ok, the error text when ok is false, and the list of warnings.
    ParseResult result;
    Options options;
    // Kept apart from the words passed in, because the parser may write into argv;
    // PasswordsLeaveArgv compares the two.
    std::vector<std::string> words;  // argv[1..] after parsing
};

// Builds a C-style argv from the words, runs parseArguments on it and returns the verdict, the
// options and the words as they stand afterwards. An empty list is valid and gives a count of 1,
// the program name alone.
Parsed parse(std::vector<std::string> const& words) {
    // Each word gets a writable buffer of its own, since the parser overwrites passwords in place;
    // the characters of a string literal could not be written to. The buffers die when this
    // function returns, so anything in Options that still pointed into argv would dangle in the
    // checks.
    std::vector<std::vector<char>> storage;
    storage.push_back({'q', 'z', 'g', 'e', 't', '\0'});
    for (std::string const& word : words) {
        storage.emplace_back(word.begin(), word.end());
        // The parser gets bare pointers and no lengths, so each word must end in a NUL.
        storage.back().push_back('\0');
    }
    // The pointers are collected only after the last word is stored: appending the NUL can move a
    // word's buffer, and a pointer taken before that would be stale.
    std::vector<char*> argv;
    for (std::vector<char>& word : storage) argv.push_back(word.data());
    // argv ends in a null pointer, as main's does. The count passed below is taken from storage,
    // so it leaves this entry out.
    argv.push_back(nullptr);
    Parsed p;
    p.result = parseArguments(static_cast<int>(storage.size()), argv.data(), p.options);
    // Must come after parseArguments, to catch what it changed. Starts at 1 to skip the program
    // name. Each word is read back as a C string, so a NUL written into the middle of one would
    // show up as a shorter word.
    for (size_t i = 1; i < storage.size(); ++i) p.words.push_back(storage[i].data());
    return p;
}

// Names a row in failure messages. The separator goes in only when text is not empty, so an empty
// word later in the line shows as two spaces: {"-x", "", "u"} gives "-x", two spaces, then "u".
std::string joined(std::vector<std::string> const& words) {
    std::string text;
    for (std::string const& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

// The options after a line with nothing but a URL. A changed default shows up here first, and the
// rows of GoodCommandLines rely on these values for each option they leave out.
TEST(QzgetOptions, Defaults) {
    Parsed p = parse({"http://h/a"});
    ASSERT_TRUE(p.result.ok) << p.result.error;
    Options const& o = p.options;
    EXPECT_EQ(std::vector<std::string>{"http://h/a"}, o.urls);
    EXPECT_TRUE(o.outputs.empty());
    // One check for all the switches: a failure says that one of them is on but not which, so a
    // new switch belongs in this list too.
    EXPECT_FALSE(o.help || o.version || o.include || o.verbose || o.silent || o.showError ||
                 o.fail || o.location || o.resume || o.noEncode || o.hasUser || o.hasProxyUser ||
                 o.noProxy || o.insecure);
    // -1 stands for no offset given. "-C -" leaves the same -1 but sets resume, so the two fields
    // have to be read together.
    EXPECT_EQ(-1, o.resumeAt);
    EXPECT_EQ(10, o.maxRedirs);
    EXPECT_EQ(0, o.retries);
    EXPECT_EQ(0, o.maxTime);
    EXPECT_EQ(0, o.connectTimeout);
    EXPECT_EQ("", o.proxy);
    EXPECT_EQ(KvDownloaderConfig::ModernAuth, o.authProfile);
    // The request: a GET as the other options leave it; -u sends Basic up front.
    EXPECT_EQ("", o.method);
    EXPECT_TRUE(o.headers.empty() && o.data.empty() && o.uploads.empty());
    EXPECT_FALSE(o.head || o.remoteHeaderName);
    EXPECT_EQ("", o.writeOut);
    // EXPECT_EQ takes its arguments by reference, which can require a constant member to have a
    // definition to link against; a temporary made by the plus does not.
    EXPECT_EQ(+KvDownloaderConfig::AuthAll, o.authSchemes);  // "+": a value, not the member
    EXPECT_TRUE(o.preemptiveBasic);
    EXPECT_TRUE(p.result.warnings.empty());
}

// Each row is a command line that must parse without error or warning, plus a check of the fields
// it should set. A line that is accepted with a warning does not fit here and needs a test of its
// own.
TEST(QzgetOptions, GoodCommandLines) {
    struct Case {
        std::vector<std::string> words;
        // Runs only after the parse succeeded. An ASSERT inside it leaves just this function, so
        // the rows after it still run.
        std::function<void(Options const&)> check;
    };
    Case const cases[] = {
        {{"-o", "out.bin", "http://h/a"},
         [](Options const& o) {
             // ASSERT, not EXPECT, because the next lines index the vector and would read past its
             // end if it were empty. The shorter rows use at(0), which throws instead, and the
             // test then fails.
             ASSERT_EQ(1u, o.outputs.size());
             EXPECT_FALSE(o.outputs[0].remoteName);
             EXPECT_EQ("out.bin", o.outputs[0].file);
         }},
        {{"-ofile", "http://h/a"},
         [](Options const& o) { EXPECT_EQ("file", o.outputs.at(0).file); }},
        {{"--output", "-", "http://h/a"},
         [](Options const& o) { EXPECT_EQ("-", o.outputs.at(0).file); }},
        {{"-O", "-o", "b", "-O", "http://h/a", "http://h/b", "http://h/c"},
         [](Options const& o) {
             // -o and -O share one list in command line order, and that order pairs them with the
             // URLs: here h/a and h/c take their remote names and h/b goes to "b".
             ASSERT_EQ(3u, o.outputs.size());
             EXPECT_TRUE(o.outputs[0].remoteName);
             EXPECT_EQ("b", o.outputs[1].file);
             EXPECT_TRUE(o.outputs[2].remoteName);
             EXPECT_EQ(3u, o.urls.size());
         }},
        {{"-sSfL", "http://h/a"},
         [](Options const& o) {
             // Switches without a value can share one dash.
             EXPECT_TRUE(o.silent && o.showError && o.fail && o.location);
             EXPECT_FALSE(o.verbose);
         }},
        {{"-sSo", "out", "http://h/a"},
         [](Options const& o) {
             // An option that takes a value can end such a group; with nothing left in the word,
             // it takes the next one.
             EXPECT_TRUE(o.silent && o.showError);
             EXPECT_EQ("out", o.outputs.at(0).file);
         }},
        {{"-sofile", "http://h/a"},
         [](Options const& o) {
             // Once o is reached, the rest of the word is its value, so "file" is not read as the
             // switches f, i, l and e.
             EXPECT_TRUE(o.silent);
             EXPECT_EQ("file", o.outputs.at(0).file);
         }},
        {{"-ivk", "--no-encode", "-D", "heads.txt", "http://h/a"},
         [](Options const& o) {
             EXPECT_TRUE(o.include && o.verbose && o.insecure && o.noEncode);
             EXPECT_EQ("heads.txt", o.dumpHeader);
         }},
        {{"--include", "--verbose", "--silent", "--show-error", "--fail", "--location",
          "--insecure", "--dump-header", "-", "http://h/a"},
         [](Options const& o) {
             EXPECT_TRUE(o.include && o.verbose && o.silent && o.showError && o.fail &&
                         o.location && o.insecure);
             EXPECT_EQ("-", o.dumpHeader);
         }},
        {{"--", "-notanoption", "--help"},
         [](Options const& o) {
             // After "--" each word is a URL, even one spelled like an option, which is why help
             // stays false.
             EXPECT_EQ((std::vector<std::string>{"-notanoption", "--help"}), o.urls);
             EXPECT_FALSE(o.help);
         }},
        {{"-", "http://h/a"},
         [](Options const& o) {
             // A lone "-" is a URL, not an option without a letter.
             EXPECT_EQ((std::vector<std::string>{"-", "http://h/a"}), o.urls);
         }},
        {{"-u", "alice:s3cr:et", "http://h/a"},
         [](Options const& o) {
             // The split is at the first colon, so a password may contain colons but a user name
             // may not.
             EXPECT_TRUE(o.hasUser);
             EXPECT_EQ("alice", o.user);
             EXPECT_EQ("s3cr:et", o.password);
         }},
        {{"-ualice", "http://h/a"},
         [](Options const& o) {
             // Without a colon the whole word is the user name and the password is empty; parsing
             // still succeeds.
             EXPECT_TRUE(o.hasUser);
             EXPECT_EQ("alice", o.user);
             EXPECT_EQ("", o.password);
         }},
        {{"--user", ":", "http://h/a"},
         [](Options const& o) {
             // Both names are empty here, as they are without -u, so hasUser is the only field
             // that tells the two apart.
             EXPECT_TRUE(o.hasUser);
             EXPECT_EQ("", o.user);
             EXPECT_EQ("", o.password);
         }},
        {{"-U", "pu:pp", "http://h/a"},
         [](Options const& o) {
             EXPECT_TRUE(o.hasProxyUser);
             EXPECT_EQ("pu", o.proxyUser);
             EXPECT_EQ("pp", o.proxyPassword);
         }},
        {{"-x", "socks5h://u:p@[::1]:1081", "http://h/a"},
         [](Options const& o) {
             // The word is kept as given in proxy, while its parts go to proxySetting. The "h" of
             // socks5h shows up as remoteName 1. host keeps the brackets of an IPv6 address and
             // bareHost drops them.
             EXPECT_EQ("socks5h://u:p@[::1]:1081", o.proxy);
             EXPECT_FALSE(o.noProxy);
             EXPECT_EQ(KvDownloaderConfig::SocksProxy, o.proxySetting.type);
             EXPECT_EQ(5, o.proxySetting.socksVersion);
             EXPECT_EQ(1, o.proxySetting.remoteName);
             EXPECT_EQ("[::1]", o.proxySetting.host);
             EXPECT_EQ("::1", o.proxySetting.bareHost);
             EXPECT_EQ(1081, o.proxySetting.port);
             EXPECT_EQ("u", o.proxySetting.user);
             EXPECT_EQ("p", o.proxySetting.password);
         }},
        {{"--proxy", "proxy:3128", "http://h/a"},
         [](Options const& o) {
             // An address without a scheme is an HTTP proxy when given to -x; --socks below reads
             // the same form as a SOCKS proxy.
             EXPECT_EQ(KvDownloaderConfig::HttpProxy, o.proxySetting.type);
             EXPECT_EQ("proxy", o.proxySetting.host);
             EXPECT_EQ(3128, o.proxySetting.port);
         }},
        {{"-x", "", "http://h/a"},
         [](Options const& o) {
             // An empty value is legal for -x and sets noProxy, unlike for -D, -X and -T, where
             // UsageErrors expects it to be refused.
             EXPECT_TRUE(o.noProxy);
             EXPECT_EQ("", o.proxy);
         }},
        {{"--socks", "127.0.0.1:1090", "http://h/a"},
         [](Options const& o) {
             EXPECT_EQ(KvDownloaderConfig::SocksProxy, o.proxySetting.type);
             EXPECT_EQ(0, o.proxySetting.socksVersion);  // either version
             EXPECT_EQ(0, o.proxySetting.remoteName);
             EXPECT_EQ("127.0.0.1", o.proxySetting.host);
             EXPECT_EQ(1090, o.proxySetting.port);
         }},
        {{"-x", "", "--socks", "s:1", "http://h/a"},
         [](Options const& o) {
             // -x and --socks set the same proxy and the later one wins, so --socks must also
             // clear the noProxy left by the empty -x. The next row has the opposite order.
             EXPECT_FALSE(o.noProxy);
             EXPECT_EQ("s", o.proxySetting.host);
         }},
        {{"--socks", "s:1", "-x", "http://p:2", "http://h/a"},
         [](Options const& o) {
             EXPECT_EQ(KvDownloaderConfig::HttpProxy, o.proxySetting.type);
             EXPECT_EQ("p", o.proxySetting.host);
             EXPECT_EQ(2, o.proxySetting.port);
         }},
        {{"-A", "agent/1.0 (x)", "--cacert", "ca.pem", "http://h/a"},
         [](Options const& o) {
             EXPECT_EQ("agent/1.0 (x)", o.agent);
             EXPECT_EQ("ca.pem", o.caFile);
         }},
        {{"-m", "30", "--connect-timeout", "5", "--retry", "3", "--max-redirs", "0", "http://h/a"},
         [](Options const& o) {
             EXPECT_EQ(30, o.maxTime);
             EXPECT_EQ(5, o.connectTimeout);
             EXPECT_EQ(3, o.retries);
             // An explicit 0 is kept and does not fall back to the default of 10.
             EXPECT_EQ(0, o.maxRedirs);
         }},
        {{"-m0", "--max-redirs", "1000", "--max-time", "31536000", "http://h/a"},
         [](Options const& o) {
             // -m and --max-time are one option, and the later value replaces the 0. Both values
             // here are the largest accepted; UsageErrors has the first refused ones, 31536001 and
             // 1001.
             EXPECT_EQ(31536000, o.maxTime);
             EXPECT_EQ(1000, o.maxRedirs);
         }},
        {{"-C", "-", "-o", "f", "http://h/a"},
         [](Options const& o) {
             EXPECT_TRUE(o.resume);
             EXPECT_EQ(-1, o.resumeAt);
         }},
        {{"-C", "-", "-O", "-o", "g", "http://h/a", "http://h/b"},
         [](Options const& o) { EXPECT_TRUE(o.resume); }},
        {{"--continue-at", "0", "http://h/a"},
         [](Options const& o) {
             // Offset 0 is no resume, yet resumeAt is 0 and not -1, so it can still be told from a
             // line without -C.
             EXPECT_FALSE(o.resume);
             EXPECT_EQ(0, o.resumeAt);
         }},
        {{"-C100", "http://h/a"},
         [](Options const& o) {
             EXPECT_TRUE(o.resume);
             EXPECT_EQ(100, o.resumeAt);
         }},
        {{"--auth", "classic", "http://h/a"},
         [](Options const& o) { EXPECT_EQ(KvDownloaderConfig::ClassicAuth, o.authProfile); }},
        {{"--auth", "classic", "--auth", "modern", "http://h/a"},
         [](Options const& o) { EXPECT_EQ(KvDownloaderConfig::ModernAuth, o.authProfile); }},
        {{"-X", "PATCH", "-H", "X-A: 1", "-H", "User-Agent:", "-H", "X-E;", "http://h/a"},
         [](Options const& o) {
             EXPECT_EQ("PATCH", o.method);
             ASSERT_EQ(3u, o.headers.size());
             EXPECT_EQ("X-A", o.headers[0].name);
             // The blank after the colon is not part of the value.
             EXPECT_EQ("1", o.headers[0].value);
             EXPECT_FALSE(o.headers[0].remove);
             EXPECT_EQ("User-Agent", o.headers[1].name);
             // A name with a bare colon asks for the header to be removed, while a name with a
             // semicolon (X-E below) gives a header with an empty value. Both have an empty value,
             // so remove is what separates them.
             EXPECT_TRUE(o.headers[1].remove);
             EXPECT_EQ("X-E", o.headers[2].name);
             EXPECT_EQ("", o.headers[2].value);
             EXPECT_FALSE(o.headers[2].remove);
         }},
        {{"-d", "a", "--data-raw", "@b", "--data-binary", "@c", "--json", "{}", "-dx=1", "--data",
          "y", "http://h/a"},
         [](Options const& o) {
             // The different data options share one list, in the order given. The "@" of
             // --data-raw stays as plain text.
             ASSERT_EQ(6u, o.data.size());
             EXPECT_EQ(DataPart::Form, o.data[0].kind);
             EXPECT_EQ("a", o.data[0].text);
             EXPECT_EQ(DataPart::Raw, o.data[1].kind);
             EXPECT_EQ("@b", o.data[1].text);
             EXPECT_EQ(DataPart::Binary, o.data[2].kind);
             EXPECT_EQ(DataPart::Json, o.data[3].kind);
             EXPECT_EQ("x=1", o.data[4].text);
             EXPECT_EQ("y", o.data[5].text);
             // One JSON part among the six is enough.
             EXPECT_TRUE(hasJson(o));
         }},
        {{"-d", "a", "http://h/a"}, [](Options const& o) { EXPECT_FALSE(hasJson(o)); }},
        {{"-T", "f", "--upload-file", "-", "http://h/a", "http://h/b", "http://h/c"},
         [](Options const& o) {
             // Fewer uploads than URLs is accepted without a warning, here two for three.
             EXPECT_EQ((std::vector<std::string>{"f", "-"}), o.uploads);
         }},
        {{"-OJ", "-I", "-w", "%{http_code}\\n", "http://h/a"},
         [](Options const& o) {
             EXPECT_TRUE(o.remoteHeaderName && o.head);
             // The text is stored unexpanded: the doubled backslash in the source is one backslash
             // followed by an n.
             EXPECT_EQ("%{http_code}\\n", o.writeOut);
         }},
        {{"--remote-header-name", "--remote-name", "--head", "--write-out", "x", "--request",
          "DELETE", "--header", "A: b", "http://h/a"},
         [](Options const& o) {
             EXPECT_TRUE(o.remoteHeaderName && o.head);
             EXPECT_EQ("x", o.writeOut);
             EXPECT_EQ("DELETE", o.method);
             EXPECT_EQ(1u, o.headers.size());
         }},
        // -u alone: Basic up front, any scheme answers a 401; the last scheme option counts.
        {{"-u", "a:b", "http://h/a"},
         [](Options const& o) {
             EXPECT_EQ(+KvDownloaderConfig::AuthAll, o.authSchemes);
             EXPECT_TRUE(o.preemptiveBasic);
         }},
        {{"-u", "a:b", "--anyauth", "http://h/a"},
         [](Options const& o) {
             EXPECT_EQ(+KvDownloaderConfig::AuthAll, o.authSchemes);
             EXPECT_FALSE(o.preemptiveBasic);
         }},
        {{"--digest", "-u", "a:b", "http://h/a"},
         [](Options const& o) {
             // The scheme option comes before -u here, so -u must not switch Basic up front on
             // again.
             EXPECT_EQ(+KvDownloaderConfig::AuthDigest, o.authSchemes);
             EXPECT_FALSE(o.preemptiveBasic);
         }},
        {{"--ntlm", "http://h/a"},
         [](Options const& o) {
             EXPECT_EQ(+KvDownloaderConfig::AuthNtlm, o.authSchemes);
             EXPECT_FALSE(o.preemptiveBasic);
         }},
        {{"--negotiate", "-u", ":", "http://h/a"},
         [](Options const& o) {
             EXPECT_EQ(+KvDownloaderConfig::AuthNegotiate, o.authSchemes);
             EXPECT_TRUE(o.negotiate);
             EXPECT_FALSE(o.proxyNegotiate);
             EXPECT_FALSE(o.preemptiveBasic);
             EXPECT_TRUE(o.hasUser);
             EXPECT_EQ("", o.user);
             EXPECT_EQ("", o.password);
         }},
        {{"--negotiate", "--ntlm", "http://h/a"},
         [](Options const& o) {
             // Scheme options replace each other and do not add up: --ntlm also takes back the
             // negotiate flag set just before it.
             EXPECT_EQ(+KvDownloaderConfig::AuthNtlm, o.authSchemes);
             EXPECT_FALSE(o.negotiate);
         }},
        {{"--anyauth", "http://h/a"}, [](Options const& o) { EXPECT_TRUE(o.negotiate); }},
        {{"--proxy-negotiate", "-U", ":", "http://h/a"},
         [](Options const& o) {
             // The proxy's flag is separate: neither the server's schemes nor its negotiate flag
             // change.
             EXPECT_TRUE(o.proxyNegotiate);
             EXPECT_FALSE(o.negotiate);
             EXPECT_EQ(+KvDownloaderConfig::AuthAll, o.authSchemes);
             EXPECT_TRUE(o.hasProxyUser);
             EXPECT_EQ("", o.proxyUser);
         }},
        {{"--ntlm", "--basic", "http://h/a"},
         [](Options const& o) {
             EXPECT_EQ(+KvDownloaderConfig::AuthBasic, o.authSchemes);
             EXPECT_TRUE(o.preemptiveBasic);
         }},
        {{"http://h/a"},
         [](Options const& o) { EXPECT_EQ(+KvDownloaderConfig::Http11, o.httpVersion); }},
        {{"--http2", "http://h/a"},
         [](Options const& o) { EXPECT_EQ(+KvDownloaderConfig::Http2, o.httpVersion); }},
        {{"--http2-prior-knowledge", "http://h/a"},
         [](Options const& o) {
             EXPECT_EQ(+KvDownloaderConfig::Http2PriorKnowledge, o.httpVersion);
         }},
        {{"--http2", "--http1.1", "http://h/a"},
         [](Options const& o) { EXPECT_EQ(+KvDownloaderConfig::Http11, o.httpVersion); }},
        // --help and --version need no URL.
        {{"--help"}, [](Options const& o) { EXPECT_TRUE(o.help); }},
        {{"-h"}, [](Options const& o) { EXPECT_TRUE(o.help); }},
        {{"-V"}, [](Options const& o) { EXPECT_TRUE(o.version); }},
        {{"--version", "-C", "-", "http://h/a"}, [](Options const& o) { EXPECT_TRUE(o.version); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(joined(c.words));
        Parsed p = parse(c.words);
        // ASSERT ends the whole test at the first line that is refused, so later rows are not run
        // then; SCOPED_TRACE names the row.
        ASSERT_TRUE(p.result.ok) << p.result.error;
        EXPECT_TRUE(p.result.warnings.empty());
        c.check(p.options);
    }
}

// Each row must be refused with exactly this text. A missing value is reported under the option as
// typed ("-so" gives "-o needs FILE"), a bad one under the long name ("-m" gives "--max-time").
// The rows with --help show that it does not excuse an unknown option after it.
TEST(QzgetOptions, UsageErrors) {
    struct Case {
        std::vector<std::string> words;
        char const* error;
    };
    // A bad proxy loses everything before the "@", user name included: "u:secret@p:99999" is
    // reported as "***@p:99999". A bad header keeps its name and shows "***" for the value.
    Case const cases[] = {
        {{}, "no URL given"},
        {{"-s", "-o", "f"}, "no URL given"},
        {{"-z", "http://h/a"}, "unknown option -z"},
        {{"-sz", "http://h/a"}, "unknown option -z"},
        {{"--bogus", "http://h/a"}, "unknown option --bogus"},
        {{"--help", "-z"}, "unknown option -z"},
        {{"--output=f", "http://h/a"}, "unknown option --output"},
        {{"--proxy=http://u:secret@p", "http://h/a"}, "unknown option --proxy"},
        {{"-o"}, "-o needs FILE"},
        {{"http://h/a", "-so"}, "-o needs FILE"},
        {{"http://h/a", "--output"}, "--output needs FILE"},
        {{"http://h/a", "-x"}, "-x needs URL"},
        {{"http://h/a", "--max-redirs"}, "--max-redirs needs N"},
        {{"-m", "abc", "http://h/a"}, "bad value for --max-time: abc"},
        {{"-m", "-1", "http://h/a"}, "bad value for --max-time: -1"},
        {{"-m", "31536001", "http://h/a"}, "bad value for --max-time: 31536001"},
        {{"-m", "", "http://h/a"}, "bad value for --max-time: "},
        {{"-m", "5s", "http://h/a"}, "bad value for --max-time: 5s"},
        {{"--connect-timeout", "1.5", "http://h/a"}, "bad value for --connect-timeout: 1.5"},
        {{"--retry", "-2", "http://h/a"}, "bad value for --retry: -2"},
        {{"--retry", "99999999999999999999", "http://h/a"},
         "bad value for --retry: 99999999999999999999"},
        {{"--max-redirs", "1001", "http://h/a"}, "bad value for --max-redirs: 1001"},
        {{"-C", "x", "http://h/a"}, "bad value for --continue-at: x"},
        {{"-C", "-5", "http://h/a"}, "bad value for --continue-at: -5"},
        {{"-D", "", "http://h/a"}, "bad value for --dump-header: "},
        {{"--auth", "basic", "http://h/a"}, "bad value for --auth: basic"},
        {{"-x", "ftp://p", "http://h/a"}, "bad value for --proxy: ftp://p"},
        {{"-x", "http://u:secret@p:0", "http://h/a"}, "bad value for --proxy: http://***@p:0"},
        {{"-x", "u:secret@p:99999", "http://h/a"}, "bad value for --proxy: ***@p:99999"},
        {{"--socks", "u:secret@s:0", "http://h/a"}, "bad value for --socks: ***@s:0"},
        {{"--socks", "[::1", "http://h/a"}, "bad value for --socks: [::1"},
        {{"-C", "-", "http://h/a"}, "-C - needs -o FILE or -O for every URL"},
        {{"-C", "-", "-o", "-", "http://h/a"}, "-C - needs -o FILE or -O for every URL"},
        {{"-C", "-", "-o", "a", "http://h/a", "http://h/b"},
         "-C - needs -o FILE or -O for every URL"},
        {{"-X", "GET /x", "http://h/a"}, "bad value for --request: GET /x"},
        {{"-X", "", "http://h/a"}, "bad value for --request: "},
        {{"-H", "Bad Name: secret", "http://h/a"}, "bad value for --header: Bad Name: ***"},
        {{"-H", "X-A: a\r\nInjected: secret", "http://h/a"}, "bad value for --header: X-A: ***"},
        {{"-H", "Content-Length: 3", "http://h/a"}, "bad value for --header: Content-Length: ***"},
        {{"-H", ":x", "http://h/a"}, "bad value for --header: : ***"},
        {{"-T", "", "http://h/a"}, "bad value for --upload-file: "},
        {{"http://h/a", "-H"}, "-H needs LINE"},
        {{"-I", "-d", "x", "http://h/a"}, "-I, -d (--data-*, --json) and -T: only one of them"},
        {{"--json", "{}", "-T", "f", "http://h/a"},
         "-I, -d (--data-*, --json) and -T: only one of them"},
        {{"-I", "-T", "f", "http://h/a"}, "-I, -d (--data-*, --json) and -T: only one of them"},
        {{"-OJ", "-i", "http://h/a"}, "-J and -i cannot be combined"},
        {{"-C", "-", "-o", "f", "-H", "X: 1", "http://h/a"},
         "-C resumes a plain GET: no -X, -H, -I, -d, -T or -J with it"},
        {{"-C", "-", "-O", "-J", "http://h/a"},
         "-C resumes a plain GET: no -X, -H, -I, -d, -T or -J with it"},
        {{"-C", "-", "-o", "f", "-d", "x", "http://h/a"},
         "-C resumes a plain GET: no -X, -H, -I, -d, -T or -J with it"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(joined(c.words));
        Parsed p = parse(c.words);
        EXPECT_FALSE(p.result.ok);
        // Compares the characters, not the pointers, because the error is a std::string.
        EXPECT_EQ(c.error, p.result.error);
        // Only the word "secret" is looked for, so a new row with a password or header value to
        // hide should use that word.
        EXPECT_EQ(std::string::npos, p.result.error.find("secret"));
    }
}

// A -H word that is no header line is dropped as curl drops it, with a warning (none with -s).
TEST(QzgetOptions, HeaderWordsThatAreNoLine) {
    // Two words are dropped, "Bogus" and "X-B;x", where text follows the semicolon, but just one
    // warning is expected.
    Parsed p = parse({"-H", "Bogus", "-H", "X-A: 1", "-H", "X-B;x", "http://h/a"});
    ASSERT_TRUE(p.result.ok) << p.result.error;
    EXPECT_EQ(std::vector<std::string>{"a -H word without \":\" or \";\" was ignored"},
              p.result.warnings);
    ASSERT_EQ(1u, p.options.headers.size());
    EXPECT_EQ("X-A", p.options.headers[0].name);
    p = parse({"-s", "-H", "Bogus", "http://h/a"});
    ASSERT_TRUE(p.result.ok) << p.result.error;
    EXPECT_TRUE(p.result.warnings.empty());
    EXPECT_TRUE(p.options.headers.empty());
}

// More -o/-O than URLs: a warning (none with -s) and the extra outputs dropped.
TEST(QzgetOptions, ExtraOutputsWarnAndDrop) {
    // Outputs pair with URLs from the left: "a" goes with h/a and -O with h/b, so "-o c" is the
    // one left over.
    Parsed p = parse({"-o", "a", "-O", "-o", "c", "http://h/a", "http://h/b"});
    ASSERT_TRUE(p.result.ok) << p.result.error;
    EXPECT_EQ(std::vector<std::string>{"got more output options than URLs"}, p.result.warnings);
    ASSERT_EQ(2u, p.options.outputs.size());
    EXPECT_EQ("a", p.options.outputs[0].file);
    EXPECT_TRUE(p.options.outputs[1].remoteName);

    // The whole Parsed is replaced, so nothing carries over from the first line.
    p = parse({"-s", "-o", "a", "-o", "b", "http://h/a"});
    ASSERT_TRUE(p.result.ok) << p.result.error;
    EXPECT_TRUE(p.result.warnings.empty());
    EXPECT_EQ(1u, p.options.outputs.size());
}

// Passwords are read first, then overwritten with '*' in argv; nothing else changes.
TEST(QzgetOptions, PasswordsLeaveArgv) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> after;
    };
    // One star stands for each character, so a word keeps its length: "secret" becomes six stars.
    // In a URL the password ends at the last "@" before the path: "u:p@w@h" hides "p@w", while
    // "a:b@c" in the query stays. In "h:80/a:b@c" the colon belongs to a port and nothing changes.
    Case const cases[] = {
        {{"-u", "alice:secret", "http://h/a"}, {"-u", "alice:******", "http://h/a"}},
        {{"-ualice:secret", "http://h/a"}, {"-ualice:******", "http://h/a"}},
        {{"-su", "a:b:c", "http://h/a"}, {"-su", "a:***", "http://h/a"}},
        {{"--user", "alice", "http://h/a"}, {"--user", "alice", "http://h/a"}},
        {{"-U", "p:pw", "http://h/a"}, {"-U", "p:**", "http://h/a"}},
        {{"-x", "http://u:pw@p:3128", "http://h/a"}, {"-x", "http://u:**@p:3128", "http://h/a"}},
        {{"-xsocks5://u:p:w@s", "http://h/a"}, {"-xsocks5://u:***@s", "http://h/a"}},
        {{"-x", "u@p", "http://h/a"}, {"-x", "u@p", "http://h/a"}},
        {{"--socks", "u:pw@s:1080", "http://h/a"}, {"--socks", "u:**@s:1080", "http://h/a"}},
        {{"http://u:p@w@h/f?x=a:b@c"}, {"http://u:***@h/f?x=a:b@c"}},
        {{"h:80/a:b@c"}, {"h:80/a:b@c"}},
        {{"http://u@h/"}, {"http://u@h/"}},
        {{"--", "http://u:pw@h/"}, {"--", "http://u:**@h/"}},
        {{"-o", "a:b@c", "http://h/a"}, {"-o", "a:b@c", "http://h/a"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(joined(c.words));
        Parsed p = parse(c.words);
        ASSERT_TRUE(p.result.ok) << p.result.error;
        // Compares the complete list, so a change to a word without a password fails as well.
        EXPECT_EQ(c.after, p.words);
    }

    // What was read is the password itself, not the stars.
    Parsed p = parse({"-u", "alice:secret", "-U", "pu:pp", "-x", "http://xu:xp@p", "http://h/a"});
    ASSERT_TRUE(p.result.ok) << p.result.error;
    EXPECT_EQ("secret", p.options.password);
    EXPECT_EQ("pp", p.options.proxyPassword);
    EXPECT_EQ("xp", p.options.proxySetting.password);
    p = parse({"http://u:pw@h/a"});
    ASSERT_TRUE(p.result.ok) << p.result.error;
    // A URL keeps its password in the options, since the request still needs it; only the copy in
    // argv is overwritten.
    EXPECT_EQ("http://u:pw@h/a", p.options.urls.at(0));
}

}  // namespace
