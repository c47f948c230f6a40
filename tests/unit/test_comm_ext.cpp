// Communicator extension slots.
#include "qvmp/comm.h"
#include "qvmp/coll/comm_ext.h"
#include "qvmp/errors.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>

namespace {
int dtor_calls, dtor_values;
void *dtor_last = reinterpret_cast<void *>(1);
void counting_dtor(void *v) {
    dtor_calls++;
    dtor_values += v != nullptr;
    dtor_last = v;
}

// Indexes are handed out, and their destructors kept, for the life of the
// process: other cases and earlier runs of this one hold some already.
TEST(CommExt, SlotsGrowAndDestructorsRunPerTable) {
    qvmp_comm a{}, b{};
    for (int i = 0; i < 10; i++) EXPECT_EQ(qvmp_comm_ext_get(i, &a), nullptr);
    int idx1 = -1, idx2 = -1;
    ASSERT_EQ(qvmp_comm_ext_new(&a, counting_dtor, &idx1), 0);
    // a new table has room for every index handed out, and for 32 at least
    EXPECT_EQ(reinterpret_cast<intptr_t>(a.ext[0]), std::max<intptr_t>(32, idx1 + 1));
    ASSERT_EQ(qvmp_comm_ext_new(&a, nullptr, &idx2), 0);
    EXPECT_EQ(idx2, idx1 + 1);
    EXPECT_GT(reinterpret_cast<intptr_t>(a.ext[0]), idx2);
    int x = 0;
    EXPECT_EQ(qvmp_comm_ext_set(idx1, &a, &x), 0);
    EXPECT_EQ(qvmp_comm_ext_get(idx1, &a), &x);
    // an index not handed out yet is refused and the table stays as it was
    EXPECT_EQ(qvmp_comm_ext_set(idx2 + 1, &a, &x), QVMP_ERR_ARG);
    EXPECT_EQ(qvmp_comm_ext_set(-1, &a, &x), QVMP_ERR_ARG);
    EXPECT_EQ(qvmp_comm_ext_set(1, nullptr, &x), QVMP_ERR_ARG_NULL);
    // b never set its slot: it reads null and its destructor sees null
    EXPECT_EQ(qvmp_comm_ext_set(1, &b, nullptr), 0);
    dtor_calls = dtor_values = 0;
    qvmp_comm_ext_destroy(&a.ext);
    const int per_table = dtor_calls; // once for each index this destructor holds
    EXPECT_GE(per_table, 1);
    EXPECT_EQ(dtor_values, 1);
    EXPECT_EQ(dtor_last, &x); // the newest index comes last
    EXPECT_EQ(a.ext, nullptr);
    qvmp_comm_ext_destroy(&b.ext);
    EXPECT_EQ(dtor_calls, 2 * per_table);
    EXPECT_EQ(dtor_values, 1);
    EXPECT_EQ(dtor_last, nullptr);
}

TEST(CommExt, TableGrowsPastItsCapacity) {
    qvmp_comm c{};
    int idx = 0;
    while (idx < 40) ASSERT_EQ(qvmp_comm_ext_new(&c, nullptr, &idx), 0);
    EXPECT_EQ(qvmp_comm_ext_set(40, &c, &c), 0);
    EXPECT_GE(reinterpret_cast<intptr_t>(c.ext[0]), 41);
    EXPECT_EQ(qvmp_comm_ext_get(40, &c), &c);
    qvmp_comm_ext_destroy(&c.ext);
}
} // namespace
