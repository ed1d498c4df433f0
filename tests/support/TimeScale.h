#ifndef QZHTTP_TESTS_SUPPORT_TIMESCALE_H
#define QZHTTP_TESTS_SUPPORT_TIMESCALE_H

// The factor by which a slow run (valgrind, sanitizers) stretches the upper time bounds
// of the tests: QZHTTP_TIME_SCALE=N, 1 when unset or below 1.
//
//   EXPECT_LT(seconds, 3.0 * qztest::timeScale());

#include <cstdlib>

namespace qztest {

inline double timeScale() {
    char const* s = std::getenv("QZHTTP_TIME_SCALE");
    double v = s != nullptr ? std::atof(s) : 1.0;
    return v >= 1.0 ? v : 1.0;
}

}  // namespace qztest

#endif
