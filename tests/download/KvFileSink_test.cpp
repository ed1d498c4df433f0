// KvFileSink on its own: the temporary file of a replace (where it lies, its mode before
// the first byte), commit and abort, append, and the calls that cannot succeed.

#include "download/KvFileSink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using namespace QZ_HTTP;
namespace fs = std::filesystem;

namespace {

// A missing file reads as an empty string, just like an empty one, so tests that care about the
// difference also call fs::exists.
std::string readFile(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before the next line runs.
void writeFile(std::string const& path, std::string const& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Permission bits without the file type, or -1 if stat fails. stat follows links, so for a link
// this is the mode of its target.
int modeOf(std::string const& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class FileSink : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
        char pattern[] = "/tmp/qz-filesink-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        dir = pattern;
        path = dir + "/f.txt";
        // The umask belongs to the whole process. Fixing it at 022 makes the expected mode of a
        // new file 0666 & ~022 = 0644 on any machine, and TearDown puts the old one back.
        oldMask = ::umask(022);
    }
    void TearDown() override {
        ::umask(oldMask);
        std::error_code ignored;
        // The overload with an error code does not throw, so a failed clean-up cannot break the
        // test.
        fs::remove_all(dir, ignored);
    }

    std::string dir, path;
    mode_t oldMask = 022;
};

TEST_F(FileSink, ReplaceWritesATemporaryFileWithTheFileModeThenRenamesIt) {
    writeFile(path, "old");
    // Differs from the 0644 a new file would get, so the checks below can tell a copied mode from
    // a default one.
    ASSERT_EQ(0, ::chmod(path.c_str(), 0640));
    KvFileSink sink;
    ASSERT_EQ(0, sink.open(path.c_str(), KvFileSink::Replace));
    // Copied, because the sink's own path is empty after commit.
    std::string const temp = sink.getTempPath();
    ASSERT_FALSE(temp.empty());
    // The temporary file lies in the same folder because a rename cannot cross file systems.
    EXPECT_EQ(dir, fs::path(temp).parent_path().string());
    // Before any byte: the file's mode, no wider.
    EXPECT_EQ(0640, modeOf(temp));
    EXPECT_EQ(0, sink.write("new ", 4));
    EXPECT_EQ(0, sink.write("bytes", 5));
    EXPECT_EQ(9, sink.getWritten());
    // Until commit, readers of the path still see the old content.
    EXPECT_EQ("old", readFile(path));
    EXPECT_EQ(0, sink.commit());
    EXPECT_FALSE(sink.isOpen());
    EXPECT_EQ("new bytes", readFile(path));
    EXPECT_EQ(0640, modeOf(path));
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(sink.getTempPath().empty());
}

TEST_F(FileSink, AbortAndTheDestructorLeaveTheFileAsItWas) {
    writeFile(path, "old");
    std::string temp;
    {
        KvFileSink sink;
        ASSERT_EQ(0, sink.open(path.c_str(), KvFileSink::Replace));
        temp = sink.getTempPath();
        EXPECT_EQ(0, sink.write("new", 3));
        sink.abort();
        EXPECT_FALSE(fs::exists(temp));
        // A second abort does no harm. The sink is closed now, so write and commit both give 35,
        // but it can be opened again.
        sink.abort();
        EXPECT_EQ(35, sink.write("x", 1));
        EXPECT_EQ(35, sink.commit());
        ASSERT_EQ(0, sink.open(path.c_str(), KvFileSink::Replace));
        temp = sink.getTempPath();
        // Left uncommitted on purpose: the end of the block makes the destructor do the clean-up.
        EXPECT_EQ(0, sink.write("new", 3));
    }
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ("old", readFile(path));
    // Just f.txt is left, so neither of the two opens left a temporary file behind.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST_F(FileSink, ANewFileGets0666LessTheUmask) {
    KvFileSink sink;
    ASSERT_EQ(0, sink.open(path.c_str(), KvFileSink::Replace));
    EXPECT_EQ(0644, modeOf(sink.getTempPath()));
    // A new file does not appear under its name before commit.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(0, sink.write("abc", 3));
    EXPECT_EQ(0, sink.commit());
    EXPECT_EQ("abc", readFile(path));
    EXPECT_EQ(0644, modeOf(path));
}

TEST_F(FileSink, ReplaceThroughALinkWritesBesideTheFileItLeadsTo) {
    ASSERT_TRUE(fs::create_directory(dir + "/sub"));
    std::string const real = dir + "/sub/real.txt";
    writeFile(real, "old");
    ASSERT_EQ(0, ::chmod(real.c_str(), 0600));
    // The target is relative, so it must be resolved from the link's folder and not from the
    // working directory.
    ASSERT_EQ(0, ::symlink("sub/real.txt", path.c_str()));
    KvFileSink sink;
    ASSERT_EQ(0, sink.open(path.c_str(), KvFileSink::Replace));
    EXPECT_EQ(dir + "/sub", fs::path(sink.getTempPath()).parent_path().string());
    EXPECT_EQ(0600, modeOf(sink.getTempPath()));
    EXPECT_EQ(0, sink.write("new", 3));
    EXPECT_EQ(0, sink.commit());
    // Renaming onto the link's own path would have put a plain file in its place. The rename has
    // to land on the target.
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ("sub/real.txt", fs::read_symlink(path).string());
    EXPECT_EQ("new", readFile(real));
    EXPECT_EQ(0600, modeOf(real));
}

TEST_F(FileSink, AppendKeepsWhatWasWrittenEvenWhenAborted) {
    writeFile(path, "0123");
    ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
    KvFileSink sink;
    ASSERT_EQ(0, sink.open(path.c_str(), KvFileSink::Append));
    // Append writes into the file itself, which is why abort has nothing to undo and "45" stays.
    EXPECT_TRUE(sink.getTempPath().empty());
    EXPECT_EQ(0, sink.write("45", 2));
    sink.abort();
    EXPECT_EQ("012345", readFile(path));
    ASSERT_EQ(0, sink.open(path.c_str(), KvFileSink::Append));
    EXPECT_EQ(0, sink.write("67", 2));
    // Counts from the latest open: 2, not the 4 bytes appended in all.
    EXPECT_EQ(2, sink.getWritten());
    EXPECT_EQ(0, sink.commit());
    EXPECT_EQ("01234567", readFile(path));
    EXPECT_EQ(0600, modeOf(path));
    // A new file is created.
    std::string const fresh = dir + "/fresh.txt";
    ASSERT_EQ(0, sink.open(fresh.c_str(), KvFileSink::Append));
    EXPECT_EQ(0, sink.write("x", 1));
    EXPECT_EQ(0, sink.commit());
    EXPECT_EQ("x", readFile(fresh));
    EXPECT_EQ(0644, modeOf(fresh));
}

TEST_F(FileSink, PathsThatCannotBeOpened) {
    // Two links that lead to each other, so following either never reaches a file.
    ASSERT_EQ(0, ::symlink("loop-b", (dir + "/loop-a").c_str()));
    ASSERT_EQ(0, ::symlink("loop-a", (dir + "/loop-b").c_str()));
    struct Case {
        std::string path;
        KvFileSink::Mode mode;
    } const cases[] = {
        {"", KvFileSink::Replace},
        {"", KvFileSink::Append},
        {dir + "/no/such/folder/f", KvFileSink::Replace},
        {dir + "/no/such/folder/f", KvFileSink::Append},
        {dir, KvFileSink::Replace},
        {dir, KvFileSink::Append},
        {dir + "/loop-a", KvFileSink::Replace},
        {dir + "/loop-a", KvFileSink::Append},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path + (c.mode == KvFileSink::Append ? " (append)" : ""));
        KvFileSink sink;
        EXPECT_EQ(35, sink.open(c.path.c_str(), c.mode));
        EXPECT_FALSE(sink.isOpen());
    }
    KvFileSink sink;
    EXPECT_EQ(35, sink.open(nullptr, KvFileSink::Replace));
    // Nothing but the two links is in the folder, so no failed open left a file behind.
    EXPECT_EQ(2,
              std::distance(fs::directory_iterator(dir), fs::directory_iterator()));  // the links
}

TEST_F(FileSink, AFullDeviceFailsTheWrite) {
    KvFileSink sink;
    // This Linux device can be opened, but writes to it fail for lack of space. Even in Replace
    // mode it gets no temporary file.
    ASSERT_EQ(0, sink.open("/dev/full", KvFileSink::Replace));
    EXPECT_TRUE(sink.getTempPath().empty());
    // The failure shows in write itself, even for one byte, and is not put off until commit.
    EXPECT_EQ(35, sink.write("x", 1));
}

}  // namespace
