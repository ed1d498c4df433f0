// The umbrella header names every public header of the library.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "qzhttp.h"

namespace {

std::set<std::string> headersIn(std::string const& root) {
    std::set<std::string> found;
    for (char const* dir : {"base", "net", "http", "auth", "download"}) {
        DIR* d = opendir((root + "/" + dir).c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 2 && name.compare(name.size() - 2, 2, ".h") == 0)
                found.insert(std::string(dir) + "/" + name);
        }
        closedir(d);
    }
    return found;
}

TEST(Umbrella, IncludesEveryPublicHeader) {
    std::string const root = std::string(QZ_SOURCE_DIR) + "/src";
    std::ifstream in(root + "/qzhttp.h");
    std::stringstream text;
    text << in.rdbuf();
    std::set<std::string> const headers = headersIn(root);
    ASSERT_FALSE(headers.empty());
    for (std::string const& h : headers)
        EXPECT_NE(text.str().find("#include \"" + h + "\""), std::string::npos) << h;
    EXPECT_STREQ(QZ_HTTP::KvGetVersion(), "1.0.0.0000");
}

}  // namespace
