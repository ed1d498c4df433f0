#ifndef QZHTTP_TESTS_SUPPORT_WAKEPIPE_H
#define QZHTTP_TESTS_SUPPORT_WAKEPIPE_H

// The stop of a test server whose thread polls the read end of a pipe along with its
// sockets: a byte down the pipe ends the thread's loop.

#include <thread>

namespace qztest {

// Wakes thread through wakeFds[1] and joins it (when it runs), then closes both ends of
// the pipe and sets them to -1.
void stopWokenThread(std::thread& thread, int (&wakeFds)[2]);

}  // namespace qztest

#endif
