#ifndef QZHTTP_TESTS_SUPPORT_KEEPSINK_H
#define QZHTTP_TESTS_SUPPORT_KEEPSINK_H

#include <string>

#include "download/KvDownloader.h"

namespace qztest {

// A sink that keeps every byte handed to it.
class KeepSink : public QZ_HTTP::KvBodySink {
public:
    int write(char const* data, int n) override {
        got.append(data, static_cast<size_t>(n));
        return 0;
    }
    std::string got;
};

}  // namespace qztest

#endif
