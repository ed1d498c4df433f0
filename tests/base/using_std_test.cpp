// The public headers in a translation unit that opens both std and QZ_HTTP, as callers do.
#include <qzhttp.h>
#include <iostream>

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

using namespace std;
using namespace QZ_HTTP;

namespace {

TEST(UsingStd, LibraryClassesNextToStd) {
    string text("body\0tail", 9);
    KvSimpleString s(text);
    ostringstream out;
    out << s << ' ' << s.length();
    EXPECT_EQ(out.str(), text + " 9");

    // cout takes the same operator; the bytes go to the test log.
    cout << KvSimpleString("printed through cout") << endl;
    EXPECT_TRUE(cout.good());

    KvDownloaderConfig config;
    KvDownloader downloader(&config);
    EXPECT_EQ(downloader.getLastURL().str(), "");
    EXPECT_EQ(KvGetResultText(KvDownloader::ErrURL).view(), "Invalid URL");
}

// A file stream seeks with the library's origins, spelled so that std's ios_base is not
// in the way: qualified, or through KvIosBase.
TEST(UsingStd, FileStreamSeeksWithTheLibraryOrigins) {
    char path[] = "/tmp/qzhttp-using-std-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    close(fd);
    KvSimpleIStream in(path, KvSimpleStream::kModeRead);
    ASSERT_TRUE(in.is_open());
    char c = 0;
    in.seekg(-3, KvIosBase::end);
    in.read(&c, 1);
    EXPECT_EQ(c, '7');
    in.seekg(2, QZ_HTTP::ios_base::beg);
    in.read(&c, 1);
    EXPECT_EQ(c, '2');
    in.close();
    unlink(path);
}

}  // namespace
