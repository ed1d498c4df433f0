// The download layer reaches the network only through src/http: none of its files
// includes a header of src/net or of OpenSSL.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> includesOf(std::string const& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 8, "#include") == 0) out.push_back(line);
    return out;
}

TEST(DownloadLayer, IncludesNothingBelowHttp) {
    std::string const dir = std::string(QZ_SOURCE_DIR) + "/src/download";
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(nullptr, d);
    int files = 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 3 ||
            (name.substr(name.size() - 2) != ".h" && name.substr(name.size() - 4) != ".cpp"))
            continue;
        ++files;
        for (std::string const& line : includesOf(dir + "/" + name)) {
            EXPECT_EQ(std::string::npos, line.find("\"net/")) << name << ": " << line;
            EXPECT_EQ(std::string::npos, line.find("openssl/")) << name << ": " << line;
        }
    }
    closedir(d);
    // KvDownloader, KvDownloaderConfig, KvFileSink, KvResultText: a header and a source each.
    EXPECT_GE(files, 8);
}

}  // namespace
