/*
 * Prints the library version and exits with 0 only if a URL parses.
 */
#include <qzhttp.h>

#include <cstdio>

int main() {
    QZ_HTTP::KvDownloaderConfig config;
    QZ_HTTP::KvURL url("http://127.0.0.1/x", 0);
    std::printf("%s %d\n", QZ_HTTP::KvGetVersion(), url.isValid());
    return url.isValid() ? 0 : 1;
}
