#include "base/KvSimpleStream.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/KvSimpleIStream.h"
#include "base/KvSimpleOStream.h"
#include "base/ios_base.h"

using namespace QZ_HTTP;

namespace {

// Open mode bits, as numbers: the constants of the class must match them.
const int kRead = 1;
const int kWrite = 2;
const int kAtEnd = 4;
const int kAppend = 8;
const int kTruncate = 16;
const int kBinary = 32;

// A temporary file with the given content, removed when the test ends.
class TempFile {
public:
    explicit TempFile(std::string const& content) {
        char tmpl[] = "/tmp/qzhttp-stream-XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        path_ = tmpl;
        if (fd >= 0) {
            EXPECT_EQ(static_cast<ssize_t>(content.size()),
                      ::write(fd, content.data(), content.size()));
            close(fd);
        }
    }
    ~TempFile() { unlink(path_.c_str()); }
    char const* path() const { return path_.c_str(); }
    std::string content() const {
        std::string out;
        FILE* f = fopen(path_.c_str(), "rb");
        if (f == nullptr) return "<missing>";
        int c;
        while ((c = fgetc(f)) != EOF) out += static_cast<char>(c);
        fclose(f);
        return out;
    }

private:
    std::string path_;
};

// eof, fail and bad as one state value, to compare against the documented numbers.
int state(KvSimpleStream const& s) { return s.eof() * 1 + s.fail() * 2 + s.bad() * 4; }

TEST(KvSimpleStream, ModeConstants) {
    EXPECT_EQ(kRead, KvSimpleStream::kModeRead);
    EXPECT_EQ(kWrite, KvSimpleStream::kModeWrite);
    EXPECT_EQ(kAtEnd, KvSimpleStream::kModeAtEnd);
    EXPECT_EQ(kAppend, KvSimpleStream::kModeAppend);
    EXPECT_EQ(kTruncate, KvSimpleStream::kModeTruncate);
    EXPECT_EQ(kBinary, KvSimpleStream::kModeBinary);
}

TEST(KvSimpleStream, OpenModes) {
    // Each mode opens "abc" with the base open, writes X at the position it lands on.
    const struct {
        int mode;
        char const* after;
    } cases[] = {
        {kRead, "abc"},                                // "r": the write fails
        {kWrite, "X"},                                 // "w"
        {kWrite | kTruncate, "X"},                     // "w"
        {kWrite | kAppend, "abcX"},                    // "a"
        {kBinary | kRead, "abc"},                      // "rb"
        {kBinary | kWrite, "X"},                       // "wb"
        {kBinary | kWrite | kTruncate, "X"},           // "wb"
        {kBinary | kWrite | kAppend, "abcX"},          // "ab"
        {kRead | kWrite, "Xbc"},                       // "r+"
        {kRead | kWrite | kTruncate, "X"},             // "w+"
        {kRead | kWrite | kAppend, "abcX"},            // "a+"
        {kBinary | kRead | kWrite, "Xbc"},             // "r+b"
        {kBinary | kRead | kWrite | kTruncate, "X"},   // "w+b"
        {kBinary | kRead | kWrite | kAppend, "abcX"},  // "a+b"
        {kRead | kWrite | kAtEnd, "abcX"},             // "r+", then at the end
        {kWrite | kAtEnd, "X"},                        // "w", the end of an empty file
    };
    for (auto const& c : cases) {
        TempFile file("abc");
        {
            KvSimpleOStream os(file.path(), c.mode);  // the constructor uses the base open
            ASSERT_TRUE(os.is_open()) << c.mode;
            EXPECT_EQ(0, state(os));
            os.put('X');
            EXPECT_EQ(c.mode & kWrite ? 0 : 4, state(os)) << c.mode;
        }
        EXPECT_EQ(c.after, file.content()) << c.mode;
    }
}

TEST(KvSimpleStream, ModesThatCannotOpen) {
    TempFile file("abc");
    for (int mode : {0, kAtEnd, kRead | kTruncate, kRead | kAppend, kTruncate, kBinary, 64,
                     kWrite | kAppend | kTruncate, -1}) {
        KvSimpleStream s;
        s.open(file.path(), mode);
        EXPECT_FALSE(s.is_open()) << mode;
        EXPECT_EQ(2, state(s)) << mode;
    }
    EXPECT_EQ("abc", file.content());

    KvSimpleStream missing("/nonexistent-dir/file", kRead);
    EXPECT_FALSE(missing.is_open());
    EXPECT_EQ(2, state(missing));
    KvSimpleStream nullPath(nullptr, kRead);
    EXPECT_EQ(2, state(nullPath));
}

TEST(KvSimpleStream, DerivedOpenAddsItsBit) {
    TempFile file("abc");
    KvSimpleIStream is;
    is.open(file.path(), 0);  // becomes "r"
    ASSERT_TRUE(is.is_open());
    EXPECT_EQ('a', is.get());
    is.open(file.path(), kWrite | kAtEnd);  // "r+" positioned back at the start
    EXPECT_EQ(0, state(is));
    EXPECT_EQ(0, is.tellg());

    KvSimpleIStream viaCtor(file.path(), 0);  // the constructor keeps the mode: 0 fails
    EXPECT_FALSE(viaCtor.is_open());
    EXPECT_EQ(2, state(viaCtor));

    {
        KvSimpleOStream os;
        os.open(file.path(), kAppend);  // becomes "a"
        ASSERT_TRUE(os.is_open());
        os << "d";
    }
    EXPECT_EQ("abcd", file.content());
}

// Seeks fail on a FIFO, which exercises the failure paths after a successful fopen.
class FifoTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qzhttp-fifo-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        fifo_ = dir_ + "/fifo";
        ASSERT_EQ(0, mkfifo(fifo_.c_str(), 0600));
    }
    void TearDown() override {
        unlink(fifo_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
    std::string fifo_;
};

TEST_F(FifoTest, SeekFailuresAfterOpen) {
    // "r+" does not block on a FIFO; the seek to the end fails, so nothing stays open.
    KvSimpleStream s;
    s.open(fifo_.c_str(), kRead | kWrite | kAtEnd);
    EXPECT_FALSE(s.is_open());
    EXPECT_EQ(2, state(s));
    // The input stream's seek to the start fails: bad, the file stays open.
    KvSimpleIStream is;
    is.open(fifo_.c_str(), kWrite);
    EXPECT_TRUE(is.is_open());
    EXPECT_EQ(4, state(is));
}

struct GetlineStep {
    char const* stored;
    int count;
    int state;
};

TEST(KvSimpleIStream, GetlineSequence) {
    TempFile file("abc\ndef");
    KvSimpleIStream is(file.path(), kRead);
    const GetlineStep steps[] = {{"abc\n", 4, 0}, {"def", 3, 1}, {"", 0, 3}};
    for (GetlineStep const& step : steps) {
        char buf[11];
        memset(buf, '#', sizeof buf);
        is.getline(buf, 10, '\n');
        EXPECT_STREQ(step.stored, buf);
        EXPECT_EQ(step.count, is.gcount());
        EXPECT_EQ(step.state, state(is));
    }
}

TEST(KvSimpleIStream, GetlineLimitsAndBytes) {
    const struct {
        std::string content;
        unsigned int n;
        char delimiter;
        std::string stored;
        int state;
    } cases[] = {
        {"abcdef\n", 3, '\n', "abc", 2},  // longer than n: n stored, failure
        {"ab\ncd", 3, '\n', "ab\n", 0},   // delimiter as the n-th character
        {"abc", 3, '\n', "abc", 2},       // n reached before the end is seen
        {"a\xff"
         "b\n",
         10, '\n',
         "a\xff"
         "b\n",
         0},                                 // 0xFF is data, not the end
        {"x\xe9y", 10, '\xe9', "x\xe9", 0},  // a delimiter of 0x80 and above
        {"abc", 0, '\n', "", 2},
        {"", 5, '\n', "", 3},
        {std::string("a\0b\n", 4), 10, '\n', std::string("a\0b\n", 4), 0},
    };
    for (auto const& c : cases) {
        TempFile file(c.content);
        KvSimpleIStream is(file.path(), kRead);
        char buf[16];
        memset(buf, '#', sizeof buf);
        is.getline(buf, c.n, c.delimiter);
        EXPECT_EQ(c.stored, std::string(buf, is.gcount())) << c.content;
        EXPECT_EQ('\0', buf[is.gcount()]);
        EXPECT_EQ(static_cast<int>(c.stored.size()), is.gcount());
        EXPECT_EQ(c.state, state(is)) << c.content;
    }
}

TEST(KvSimpleIStream, Read) {
    TempFile file("wxyz");
    KvSimpleIStream is(file.path(), kRead);
    char buf[10];
    is.read(buf, 2);
    EXPECT_EQ(2, is.gcount());
    EXPECT_EQ(0, state(is));
    EXPECT_EQ("wx", std::string(buf, 2));
    is.read(buf, 10);
    EXPECT_EQ(2, is.gcount());
    EXPECT_EQ(1, state(is));
    is.seekg(0, ios_base::beg);
    is.read(buf, 10);
    EXPECT_EQ(4, is.gcount());
    EXPECT_EQ(1, state(is));
    is.read(nullptr, 1);
    EXPECT_EQ(0, is.gcount());
    EXPECT_EQ(4, state(is));
}

TEST(KvSimpleIStream, GetPeekAndPutback) {
    TempFile file("xy\xff");
    KvSimpleIStream is(file.path(), kRead);
    EXPECT_EQ('x', is.peek());
    EXPECT_EQ(1, is.gcount());
    is.putback('x');  // the character just read
    EXPECT_EQ(0, state(is));
    EXPECT_EQ('x', is.get());
    EXPECT_EQ('y', is.get());
    is.putback('x');  // a different byte: bad, position stays after y
    EXPECT_EQ(4, state(is));
    EXPECT_EQ(2, is.tellg());
    EXPECT_EQ(0xFF, is.get());
    is.putback('\xff');
    EXPECT_EQ(0, state(is));
    EXPECT_EQ(0xFF, is.get());
    EXPECT_EQ(-1, is.get());
    EXPECT_EQ(1, state(is));
    EXPECT_EQ(1, is.gcount()) << "the count keeps its value at the end of the file";

    KvSimpleIStream fresh(file.path(), kRead);
    fresh.putback('x');  // nothing before the start
    EXPECT_EQ(4, state(fresh));
    EXPECT_EQ('x', fresh.get());
}

TEST(KvSimpleIStream, Ignore) {
    const struct {
        unsigned int n;
        int delimiter;
        int count;
        int state;
        int next;
    } cases[] = {
        {10, '\n', 4, 0, 'd'}, {2, '\n', 2, 0, 'c'}, {10, 'x', 7, 1, -1},
        {0, '\n', 0, 0, 'a'},  {7, -1, 7, 0, -1},
    };
    for (auto const& c : cases) {
        TempFile file("abc\ndef");
        KvSimpleIStream is(file.path(), kRead);
        is.ignore(c.n, c.delimiter);
        EXPECT_EQ(c.count, is.gcount()) << c.n;
        EXPECT_EQ(c.state, state(is)) << c.n;
        EXPECT_EQ(c.next, is.get()) << c.n;
    }
}

TEST(KvSimpleIStream, SeekAndTell) {
    TempFile file("0123456789");
    KvSimpleIStream is(file.path(), kRead);
    is.seekg(4, ios_base::beg);
    EXPECT_EQ(4, is.tellg());
    is.seekg(2, ios_base::cur);
    EXPECT_EQ('6', is.get());
    is.seekg(-1, ios_base::end);
    EXPECT_EQ('9', is.get());
    is.seekg(-100, ios_base::beg);
    EXPECT_EQ(4, state(is));
    is.seekg(0, static_cast<ios_base::seekdir>(7));
    EXPECT_EQ(4, state(is));
    char buf[20];
    is.seekg(0, ios_base::beg);
    is.getline(buf, 2, '\n');  // sets the failure bit
    EXPECT_EQ(-1, is.tellg());
}

TEST(KvSimpleStream, WithoutAFile) {
    KvSimpleIStream is;
    char buf[4];
    const struct {
        char const* name;
        void (*op)(KvSimpleIStream&, char*);
    } inputs[] = {
        {"read", [](KvSimpleIStream& s, char* b) { s.read(b, 1); }},
        {"seekg", [](KvSimpleIStream& s, char*) { s.seekg(0, ios_base::beg); }},
        {"ignore", [](KvSimpleIStream& s, char*) { s.ignore(1, '\n'); }},
        {"getline", [](KvSimpleIStream& s, char* b) { s.getline(b, 3, '\n'); }},
        {"get", [](KvSimpleIStream& s, char*) { EXPECT_EQ(-1, s.get()); }},
        {"peek", [](KvSimpleIStream& s, char*) { EXPECT_EQ(-1, s.peek()); }},
        {"putback", [](KvSimpleIStream& s, char*) { s.putback('a'); }},
    };
    for (auto const& input : inputs) {
        KvSimpleIStream fresh;
        input.op(fresh, buf);
        EXPECT_EQ(4, state(fresh)) << input.name;
    }
    EXPECT_EQ(-1, is.tellg());
    EXPECT_FALSE(is.is_open());
    is.close();  // nothing to close
    EXPECT_EQ(0, state(is));

    const struct {
        char const* name;
        void (*op)(KvSimpleOStream&);
    } outputs[] = {
        {"write", [](KvSimpleOStream& s) { s.write("a", 1); }},
        {"put", [](KvSimpleOStream& s) { s.put('a'); }},
        {"seekp", [](KvSimpleOStream& s) { s.seekp(0, ios_base::beg); }},
        {"flush", [](KvSimpleOStream& s) { s.flush(); }},
        {"<<", [](KvSimpleOStream& s) { s << 1; }},
        {"endl", [](KvSimpleOStream& s) { s << endl; }},
    };
    for (auto const& output : outputs) {
        KvSimpleOStream fresh;
        output.op(fresh);
        EXPECT_EQ(4, state(fresh)) << output.name;
    }
    KvSimpleOStream os;
    EXPECT_EQ(-1, os.tellp());
}

TEST(KvSimpleOStream, Insertions) {
    TempFile file("");
    {
        KvSimpleOStream os(file.path(), kWrite);
        KvSimpleString withNul("a", KvSimpleString::npos);
        withNul += '\0';
        withNul += 'b';
        os << -42 << ' ' << 2147483647 << ' ' << (-2147483647 - 1) << 'c' << "text"
           << KvSimpleString("|str|", KvSimpleString::npos) << withNul;
        EXPECT_EQ(0, state(os));
        os.write("xyz", 2);
        EXPECT_EQ(41, os.tellp());
        os.seekp(0, ios_base::beg);
        os << '+';
    }
    EXPECT_EQ(std::string("+42 2147483647 -2147483648ctext|str|a\0bxy", 41), file.content());
}

TEST(KvSimpleOStream, EmptyInsertionsLeaveTheState) {
    TempFile file("abc");
    KvSimpleOStream os(file.path(), kRead);  // writes fail on a read-only file
    os.put('x');
    ASSERT_EQ(4, state(os));
    os << static_cast<char const*>(nullptr) << KvSimpleString();
    EXPECT_EQ(4, state(os)) << "nothing was written, so the state is kept";
    os.flush();  // not attempted while bad
    EXPECT_EQ(4, state(os));
    os.seekp(0, ios_base::beg);
    EXPECT_EQ(0, state(os));

    KvSimpleOStream failed("/nonexistent-dir/file", kWrite);
    ASSERT_EQ(2, state(failed));
    failed.flush();  // not attempted while failed
    EXPECT_EQ(2, state(failed));
}

TEST(KvSimpleOStream, EndlWritesALineFeedAndFlushes) {
    TempFile file("");
    KvSimpleOStream os(file.path(), kWrite);
    os << "line";
    EXPECT_EQ("", file.content()) << "still buffered";
    os << endl;
    EXPECT_EQ(0, state(os));
    EXPECT_EQ("line\n", file.content());
    KvSimpleOStream& same = endl(os);
    EXPECT_EQ(&os, &same);
    EXPECT_EQ("line\n\n", file.content());
}

// A caller's handle on the write end of a pipe: the read end sees the end of the file
// exactly when that handle has been closed.
class CallerPipe {
public:
    CallerPipe() {
        int fds[2] = {-1, -1};
        EXPECT_EQ(0, pipe(fds));
        readFd_ = fds[0];
        file = fdopen(fds[1], "w");
        EXPECT_NE(nullptr, file);
    }
    ~CallerPipe() { close(readFd_); }
    bool writerClosed() {
        char c;
        return read(readFd_, &c, 1) == 0;
    }
    FILE* file;

private:
    int readFd_;
};

TEST(KvSimpleStream, CallersFileIsNotClosedByTheDestructor) {
    CallerPipe p;
    { KvSimpleOStream os(p.file); }
    ASSERT_EQ('z', fputc('z', p.file)) << "still usable after the stream is gone";
    ASSERT_EQ(0, fflush(p.file));
    EXPECT_FALSE(p.writerClosed());  // reads the z
    KvSimpleOStream os(p.file);
    os.close();  // close() does close a caller's handle
    EXPECT_FALSE(os.is_open());
    EXPECT_TRUE(p.writerClosed());
}

TEST(KvSimpleStream, OpenClosesTheCallersFile) {
    TempFile file("");
    CallerPipe p;
    {
        KvSimpleOStream os(p.file);
        os.open(file.path(), kWrite);
        EXPECT_TRUE(p.writerClosed());
        os << "owned";
    }  // the file it opened itself is closed, and so flushed, at destruction
    EXPECT_EQ("owned", file.content());
}

}  // namespace
