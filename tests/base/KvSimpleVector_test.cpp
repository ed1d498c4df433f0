#include "base/KvSimpleVector.h"

#include <gtest/gtest.h>

#include <string>

#include "base/KvSimpleIntVector.h"
#include "base/KvSimpleStringVector.h"

using namespace QZ_HTTP;

namespace {

const unsigned int npos = KvSimpleString::npos;

// Exposes the slot count and step, which are internal to the vectors.
template <class Vector>
struct Probe : Vector {
    Probe(int capacity, int step) : Vector(capacity, step) {}
    unsigned int slots() const { return this->m_capacity; }
    unsigned int growth() const { return this->m_step; }
};

TEST(KvSimpleVector, GrowthSequence) {
    Probe<KvSimpleStringVector> v(16, 4);
    EXPECT_EQ(16u, v.slots());
    EXPECT_TRUE(v.empty());
    // Slot counts after each growth: capacity + max(step, capacity / 4).
    const unsigned int growths[] = {20, 25, 31, 38, 47, 58};
    unsigned int slots = 16;
    unsigned int g = 0;
    for (unsigned int i = 0; i < 58; ++i) {
        if (i == 0 || i == slots) slots = growths[g++];  // no array yet, or a full one
        v.push_back(KvSimpleString(std::to_string(i).c_str(), npos));
        EXPECT_EQ(slots, v.slots()) << "after push " << i + 1;
    }
    ASSERT_EQ(58u, v.size());
    for (unsigned int i = 0; i < v.size(); ++i) EXPECT_TRUE(v[i] == std::to_string(i).c_str());
}

TEST(KvSimpleVector, ClearKeepsCapacityAndStep) {
    Probe<KvSimpleStringVector> v(16, 4);
    v.push_back(KvSimpleString("a", npos));
    EXPECT_EQ(20u, v.slots());
    v.clear();
    EXPECT_EQ(0u, v.size());
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(20u, v.slots());
    EXPECT_EQ(4u, v.growth());
    v.push_back(KvSimpleString("b", npos));
    EXPECT_EQ(25u, v.slots()) << "the first push after clear allocates anew";
    EXPECT_TRUE(v[0] == "b");
    v.clear();
    v.clear();  // clearing twice is harmless
    EXPECT_TRUE(v.empty());
}

TEST(KvSimpleVector, SmallAndNegativeSteps) {
    const struct {
        int capacity;
        int step;
        unsigned int step_after;
        unsigned int first_slots;
    } cases[] = {
        {0, 0, 4, 4},   {0, 3, 4, 4},    {0, 5, 5, 5},
        {16, 1, 4, 20}, {40, 4, 10, 50}, {0, -1, 0xFFFFFFFFu, 4},
    };
    for (auto const& c : cases) {
        Probe<KvSimpleIntVector> v(c.capacity, c.step);
        v.push_back(1);
        EXPECT_EQ(c.first_slots, v.slots()) << c.capacity << "," << c.step;
        EXPECT_EQ(c.step_after, v.growth()) << c.capacity << "," << c.step;
        // Growth keeps every element whatever the step.
        for (int i = 2; i <= 100; ++i) v.push_back(i);
        ASSERT_EQ(100u, v.size());
        for (int i = 0; i < 100; ++i) EXPECT_EQ(i + 1, v[i]);
    }
}

TEST(KvSimpleVector, ElementsAreIndependentCopies) {
    KvSimpleStringVector v(2, 4);
    KvSimpleString s("same", npos);
    v.push_back(s);
    v.push_back(s);
    v[0] += "!";
    s = "changed";
    EXPECT_TRUE(v[0] == "same!");
    EXPECT_TRUE(v[1] == "same");
    // Pushing one of its own elements copies it before the array may move.
    for (int i = 0; i < 10; ++i) v.push_back(v[0]);
    EXPECT_EQ(12u, v.size());
    EXPECT_TRUE(v[11] == "same!");

    KvSimpleIntVector ints(0, 0);
    int value = 7;
    ints.push_back(value);
    value = 8;
    ints[0] += 1;
    EXPECT_EQ(8, ints[0]);
    EXPECT_EQ(8, value);
}

}  // namespace
