#ifndef QZHTTP_TESTS_SUPPORT_CASENAME_H
#define QZHTTP_TESTS_SUPPORT_CASENAME_H

// Names the instances of a parameterised test after their case's `name`, with every
// character gtest does not allow in a name replaced by '_':
//   INSTANTIATE_TEST_SUITE_P(Bodies, Suite, ::testing::ValuesIn(cases()), qztest::CaseName());

#include <ctype.h>
#include <gtest/gtest.h>

#include <string>

namespace qztest {

struct CaseName {
    template <typename Case>
    std::string operator()(::testing::TestParamInfo<Case> const& p) const {
        std::string n = p.param.name;
        for (char& ch : n) {
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return n;
    }
};

}  // namespace qztest

#endif
