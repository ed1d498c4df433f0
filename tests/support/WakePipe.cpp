#include "support/WakePipe.h"

#include <errno.h>
#include <unistd.h>

namespace qztest {

void stopWokenThread(std::thread& thread, int (&wakeFds)[2]) {
    if (thread.joinable()) {
        char b = 1;
        while (::write(wakeFds[1], &b, 1) < 0 && errno == EINTR) {
        }
        thread.join();
    }
    for (int& fd : wakeFds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

}  // namespace qztest
