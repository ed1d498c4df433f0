#include "base/KvSimpleList.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/KvSimpleIterator.h"

using namespace QZ_HTTP;

namespace {

int values[5] = {0, 1, 2, 3, 4};

// The stored pointers, front to back, by walking begin() to end().
std::vector<void*> walk(KvSimpleList& list) {
    std::vector<void*> out;
    for (KvSimpleIterator it = list.begin(); it != list.end(); it++) out.push_back(*it);
    return out;
}

std::vector<void*> ptrs(std::initializer_list<int> indices) {
    std::vector<void*> out;
    for (int i : indices) out.push_back(&values[i]);
    return out;
}

TEST(KvSimpleList, EmptyList) {
    KvSimpleList list;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(0, list.size());
    EXPECT_TRUE(list.begin() == list.end());
    list.pop_front();
    list.pop_back();
    list.remove(&values[0]);
    EXPECT_EQ(0, list.size());
    EXPECT_TRUE(walk(list).empty());
}

TEST(KvSimpleList, PushPopAndIndex) {
    KvSimpleList list;
    list.push_back(&values[1]);
    list.push_front(&values[0]);
    list.push_back(&values[2]);
    EXPECT_EQ(3, list.size());
    EXPECT_EQ(ptrs({0, 1, 2}), walk(list));
    for (unsigned int i = 0; i < 3; ++i) EXPECT_EQ(&values[i], list[i].data());
    list.pop_front();
    EXPECT_EQ(ptrs({1, 2}), walk(list));
    list.pop_back();
    EXPECT_EQ(ptrs({1}), walk(list));
    EXPECT_EQ(1, list.size());
}

TEST(KvSimpleList, SingleElement) {
    KvSimpleList list;
    list.push_back(&values[3]);
    KvSimpleIterator it = list.begin();
    EXPECT_EQ(&values[3], *it);
    EXPECT_TRUE(it != list.end());
    EXPECT_TRUE(it++ == list.end()) << "operator++ returns the advanced iterator";
    KvSimpleIterator last = list.end();
    EXPECT_EQ(&values[3], last--.data());
    list.pop_back();
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(list.begin() == list.end());
}

TEST(KvSimpleList, RemoveTakesTheFirstMatchOnly) {
    KvSimpleList list;
    for (int i : {1, 2, 1, 3}) list.push_back(&values[i]);
    list.remove(&values[1]);
    EXPECT_EQ(ptrs({2, 1, 3}), walk(list));
    list.remove(&values[4]);  // not stored
    EXPECT_EQ(3, list.size());
    list.remove(&values[3]);
    list.remove(&values[2]);
    list.remove(&values[1]);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(list.begin() == list.end());
}

TEST(KvSimpleList, ClearThenRefill) {
    KvSimpleList list;
    for (int i = 0; i < 5; ++i) list.push_back(&values[i]);
    list.clear();
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(list.begin() == list.end());
    list.push_front(&values[4]);
    list.push_front(&values[2]);
    EXPECT_EQ(ptrs({2, 4}), walk(list));
}

TEST(KvSimpleList, IteratorWalksBothWaysAndOutlivesItsNode) {
    KvSimpleList list;
    for (int i = 0; i < 4; ++i) list.push_back(&values[i]);
    std::vector<void*> backwards;
    KvSimpleIterator it = list.end();
    for (it--; it != list.begin(); it--) backwards.push_back(*it);
    backwards.push_back(*it);
    EXPECT_EQ(ptrs({3, 2, 1, 0}), backwards);

    // A copy of the first node still reaches the second after the first is gone.
    KvSimpleIterator first = list.begin();
    list.pop_front();
    first++;
    EXPECT_TRUE(first == list.begin());
    EXPECT_EQ(&values[1], *first);
}

TEST(KvSimpleIterator, IdentityAndCopies) {
    KvSimpleIterator a;
    KvSimpleIterator b;
    EXPECT_EQ(nullptr, a.data());
    EXPECT_TRUE(a == a);
    EXPECT_TRUE(a != b);
    KvSimpleIterator c(a);
    EXPECT_TRUE(c == a);
    c = b;
    EXPECT_TRUE(c == b);
    EXPECT_TRUE(c != a);
    // A lone node has no neighbours: moving leaves it in place.
    c++;
    c--;
    EXPECT_TRUE(c == b);
}

}  // namespace
