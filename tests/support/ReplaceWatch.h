#ifndef QZHTTP_TESTS_SUPPORT_REPLACEWATCH_H
#define QZHTTP_TESTS_SUPPORT_REPLACEWATCH_H

// Watches a file being replaced through a temporary file beside it while a body arrives
// (with a pause half way): the modes of the temporary files seen, and the file's bytes at a
// moment when a temporary file held at least minBytes of the body. The file
// is read before the folder is looked at: the temporary file, which the rename takes away
// at the instant the file changes, still there then proves the read came before the
// rename, however late the watching thread runs (under valgrind, say).

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace qztest {

struct ReplaceWatch {
    std::vector<int> modes;
    bool sawPart = false;
    std::string during;
};

// Looks every millisecond, at most tries times, until it saw the part or finished() is
// true.
inline ReplaceWatch watchReplace(std::string const& folder, std::string const& name,
                                 size_t minBytes, int tries,
                                 std::function<bool()> const& finished) {
    ReplaceWatch w;
    std::string const path = folder + "/" + name;
    for (int i = 0; i < tries && !w.sawPart && !finished(); ++i) {
        std::ifstream in(path, std::ios::binary);
        std::string const now((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        for (auto const& e : std::filesystem::directory_iterator(folder)) {
            struct stat st;
            if (e.path().filename() == name || ::stat(e.path().c_str(), &st) != 0) continue;
            w.modes.push_back(static_cast<int>(st.st_mode & 07777));
            if (st.st_size >= static_cast<off_t>(minBytes)) {
                w.sawPart = true;
                w.during = now;
            }
        }
        ::usleep(1000);
    }
    return w;
}

}  // namespace qztest

#endif
