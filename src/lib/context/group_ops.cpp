// The group routines: size, rank, rank translation, comparison, the set
// operations, inclusion and exclusion by ranks and by ranges, and free.  Every
// group routine reports to the handler of MPI_COMM_WORLD.
//
// Members are compared by process-entry pointer.  Null handles, null result
// pointers, ranks outside the group and ranks named twice are refused whatever
// the checking setting, so no member slot ever points outside its source.
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/f2c.h"
#include "qvmp/frame.h"
#include "qvmp/group.h"
#include "qvmp/handle_check.h"
#include "qvmp_codes.h"

namespace {

// The shared static empty group is handed out by raising its ref_count, so an empty result needs
// no allocation and cannot fail. Each such reference is given back through group_free.
qvmp_group *empty_ref() {
    qvmp_group_empty.ref_count++;
    return &qvmp_group_empty;
}

// Used when the result equals an input group. The caller gets the same record, not a copy, so
// freeing one handle lowers the count and leaves the other handle usable.
qvmp_group *same_ref(qvmp_group *g) {
    g->ref_count++;
    return g;
}

// A new group record of n members whose slots the caller fills.
int new_group(int n, qvmp_group **out) {
    // The slots start out null and hold no process reference. Each of the n must be filled with
    // qvmp_group_add_member before the group is handed out or released at its full size.
    qvmp_group *g = qvmp_creategroup(n);
    if (!g) return QVMP_ERR_MALLOC;
    *out = g;
    return 0;
}

// Finishes a group whose slots are all filled.
qvmp_group *finish(qvmp_group *g) {
    qvmp_pow2_bounds(g->size, &g->pow2_ceil, &g->pow2_floor);
    return g;
}

// The group's marks array, allocated on first use and cleared.
int *marks_of(qvmp_group *g) {
    // The array stays with the group and is reused, so one set of marks lasts only until the next
    // marks_of on the same group. A group of size 0 gets no array, so a null return means a failed
    // allocation only when size is above 0.
    if (!g->marks && g->size > 0) {
        g->marks = static_cast<int *>(QVMP_MALLOC(sizeof(int) * static_cast<size_t>(g->size)));
        if (!g->marks) return nullptr;
    }
    for (int i = 0; i < g->size; i++) g->marks[i] = 0;
    return g->marks;
}

// A linear scan, so marking one group against another takes up to the product of their sizes in
// comparisons.
bool member_of(const qvmp_group *g, qvmp_proc *p) {
    for (int i = 0; i < g->size; i++)
        if (g->procs[i] == p) return true;
    return false;
}

// Marks each member of `g` by whether `other` holds it (`held`) or lacks it (!`held`).
// Returns how many are marked, or -1 when the marks could not be allocated.
int mark_by_membership(qvmp_group *g, const qvmp_group *other, bool held, int **marks_out) {
    int *marks = marks_of(g);
    if (!marks && g->size > 0) return -1;
    int count = 0;
    for (int i = 0; i < g->size; i++) {
        // Comparing the answer with `held` lets one loop serve both cases. For members {A,B,C} and
        // other {B,D}, held = true gives marks 0,1,0 and count 1; held = false gives 1,0,1 and
        // count 2.
        marks[i] = member_of(other, g->procs[i]) == held ? 1 : 0;
        count += marks[i];
    }
    *marks_out = marks;
    return count;
}

// The first position at or after `from` whose member is the caller.
int own_rank(const qvmp_group *g, int from) {
    qvmp_proc *me = qvmp_group_myproc();
    if (!me) return MPI_UNDEFINED;
    for (int i = from; i < g->size; i++)
        if (g->procs[i] == me) return i;
    return MPI_UNDEFINED;
}

// A new group of the members of src whose mark equals `keep`, in src's order.
int select_marked(qvmp_group *src, int count, int keep, qvmp_group **out) {
    qvmp_group *g;
    // count must be exactly the number of marks equal to `keep`: fewer matches would leave null
    // slots, more would write past the new arrays. The marks must still be those of the marking
    // pass over src.
    if (int rc = new_group(count, &g)) return rc;
    int j = 0;
    for (int i = 0; i < src->size; i++) {
        if (src->marks[i] != keep) continue;
        qvmp_group_add_member(g, j++, src, i);
    }
    *out = g;
    return 0;
}

// Intersection (held) and difference (!held): the members of group1 that
// group2 holds (lacks), in group1's order.
int select_by_membership(qvmp_group *group1, const qvmp_group *group2, bool held,
                         MPI_Group *newgroup) {
    int *marks;
    int count = mark_by_membership(group1, group2, held, &marks);
    if (count < 0) return QVMP_ERR_MALLOC;
    if (count == 0) {
        *newgroup = empty_ref();
        return 0;
    }
    qvmp_group *g;
    if (int e = select_marked(group1, count, 1, &g)) return e;
    // select_marked leaves the rank undefined, so the caller is looked up among the new members;
    // the rank stays MPI_UNDEFINED when the caller was not selected.
    g->rank = own_rank(g, 0);
    *newgroup = finish(g);
    return 0;
}

// Exclusions: the members of group whose mark is clear (marked of them are
// set, fewer than all); the caller keeps its place among those that stay.
int select_unmarked(qvmp_group *group, int marked, MPI_Group *newgroup) {
    qvmp_group *g;
    if (int e = select_marked(group, group->size - marked, 0, &g)) return e;
    const int *marks = group->marks;
    g->rank = MPI_UNDEFINED;
    // The caller's new rank is the number of unmarked members before it. With rank 3 and marks
    // 0,1,0,0,1 the members at 0 and 2 stay ahead of it, so it becomes rank 2. A caller outside
    // the group, or one that is itself excluded, keeps MPI_UNDEFINED.
    if (group->rank >= 0 && group->rank < group->size && !marks[group->rank]) {
        int pos = 0;
        for (int i = 0; i < group->rank; i++) pos += marks[i] ? 0 : 1;
        g->rank = pos;
    }
    *newgroup = finish(g);
    return 0;
}

// The result is a void pointer because comparison passes an int * and the set operations pass a
// handle pointer; it is only tested for null here.
int check_two(qvmp_group *g1, qvmp_group *g2, void *result) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (int rc = qvmp_check_group(g1)) return rc;
    if (int rc = qvmp_check_group(g2)) return rc;
    if (!result) return QVMP_ERR_ARG_NULL;
    return 0;
}

// A range (first, last, stride) as 64-bit numbers: how many ranks it names.
struct Range {
    long long first, last, stride;
    long long count() const {
        // The division drops a last step that would overshoot: (1, 6, 2) gives 5 / 2 + 1 = 3, for
        // ranks 1, 3, 5, and (5, 0, -2) also gives 3, for 5, 3, 1. A negative total, as from (3,
        // 1, 1), becomes 0. The stride must not be 0, so callers test it first.
        long long k = (last - first) / stride + 1;
        return k > 0 ? k : 0;
    }
    long long rank(long long i) const { return first + stride * i; }
    // The steps [k0, k1) whose ranks lie in [0, size), so that a range far
    // wider than the group costs no more than the group.
    void inside(long long size, long long *k0, long long *k1) const {
        long long lo, hi, c = count();
        if (stride > 0) {
            // Going up, lo is the first step that reaches 0, rounded up, and hi the last step not
            // beyond size - 1. For (-3, 100, 2) and size 8, lo = 4 / 2 = 2 and hi = 10 / 2 = 5, so
            // steps 2 to 5 name ranks 1, 3, 5, 7.
            lo = first < 0 ? (-first + stride - 1) / stride : 0;
            hi = size - 1 - first < 0 ? -1 : (size - 1 - first) / stride;
        } else {
            long long t = -stride;
            // Going down, the roles of the two ends swap. For (10, -5, -3) and size 8, lo = 5 / 3
            // = 1 and hi = 10 / 3 = 3, so steps 1 to 3 name ranks 7, 4, 1.
            lo = first > size - 1 ? (first - (size - 1) + t - 1) / t : 0;
            hi = first < 0 ? -1 : first / t;
        }
        *k0 = lo;
        *k1 = hi + 1 < c ? hi + 1 : c;
        // A range that ends before it reaches the group would give k1 below k0: (-5, -3, 1) has lo
        // = 5 but only 3 steps. Raising k1 to k0 makes the interval empty.
        if (*k1 < *k0) *k1 = *k0;
    }
};

// Widening the int triple to 64 bits here keeps last - first and first + stride * i from
// overflowing int when the caller passes extreme values.
Range range_at(int ranges[][3], int i) {
    return {ranges[i][0], ranges[i][1], ranges[i][2]};
}

// The strict validity test that argument checking applies to a range.
bool range_valid(const Range &r, int size) {
    // The upper or lower limit is applied to the rank the steps really reach, not to `last`: (0,
    // 9, 4) is valid for size 9 because it stops at 8. The stride must already be known to be
    // nonzero.
    long long k = (r.last - r.first) / r.stride;
    if (r.stride > 0) return r.first >= 0 && r.first <= r.last && r.first + r.stride * k < size;
    return r.first < size && r.first >= r.last && r.first + r.stride * k >= 0;
}

int range_checks(qvmp_group *group, int n, int ranges[][3], MPI_Group *newgroup) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (int rc = qvmp_check_group(group)) return rc;
    // A null list is accepted when n is 0, since nothing will be read from it.
    if (n > 0 && !ranges) return QVMP_ERR_ARG_NULL;
    if (n < 0) return QVMP_ERR_ARG_NEG;
    if (!newgroup) return QVMP_ERR_ARG_NULL;
    return 0;
}

int list_checks(qvmp_group *group, int n, const int *ranks, MPI_Group *newgroup) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (int rc = qvmp_check_group(group)) return rc;
    if (n > 0 && !ranks) return QVMP_ERR_ARG_NULL;
    if (n < 0) return QVMP_ERR_ARG_NEG;
    // With checking off an oversized list is still refused once it gets to mark_ranks, because
    // more than size ranks cannot all be distinct and inside the group.
    if (qvmp_checkerr && n > group->size) return QVMP_ERR_ARG;
    if (!newgroup) return QVMP_ERR_ARG_NULL;
    return 0;
}

// Marks the listed ranks; each must lie in the group and appear once.
int mark_ranks(qvmp_group *group, int n, const int *ranks) {
    int *marks = marks_of(group);
    if (!marks && group->size > 0) return QVMP_ERR_MALLOC;
    for (int i = 0; i < n; i++) {
        int r = ranks[i];
        // The range test must come before marks[r] is read. On success exactly n marks are set,
        // which lets the exclusion code use n itself as the number of marked members.
        if (r < 0 || r >= group->size || marks[r]) return QVMP_ERR_RANK;
        marks[r] = 1;
    }
    return 0;
}

// Drops one reference and clears the caller's handle. A handle that is already null returns 0 at
// once. The record is released only with its last reference; on an error the handle is left as it
// was.
int group_free(MPI_Group *group) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (!group) return QVMP_ERR_ARG_NULL;
    qvmp_group *g = *group;
    if (!g) return 0;
    if (int rc = qvmp_check_group(g)) return rc;
    // The last reference to a permanent group is refused only while the current routine is
    // MPI_GROUP_FREE_CODE, so a release made under another routine's code can still go through.
    if (g->permanent && g->ref_count <= 1 && qvmp_current_routine == MPI_GROUP_FREE_CODE)
        return QVMP_ERR_GROUP;
    if (g->ref_count > 1 || g == &qvmp_group_empty) {
        // the static empty group is never released, whoever asks
        if (g->ref_count > 1) g->ref_count--;
    } else {
        // The index has to be given back before qvmp_freegroup, since the record that holds it no
        // longer exists afterwards.
        if (g->fidx >= 0) qvmp_f2c_release(g->fidx);
        g->fidx = -1;
        if (int rc = qvmp_freegroup(g)) return rc;
    }
    *group = MPI_GROUP_NULL;
    return 0;
}

} // namespace

extern "C" {

int TMPI_Group_size(MPI_Group group, int *size) {
    qvmp::ImplFrame f(MPI_GROUP_SIZE_CODE);
    int rc = 0;
    if (qvmp_checkerr && qvmp_outside_init()) rc = QVMP_ERR_NOT_INIT;
    else if (int e = qvmp_check_group(group)) rc = e;
    else if (!size) rc = QVMP_ERR_ARG_NULL;
    else *size = group->size;
    return f.leave(&qvmp_comm_world, rc);
}

// Reports the rank stored when the group was made, without a search; it is MPI_UNDEFINED when the
// caller is not a member.
int TMPI_Group_rank(MPI_Group group, int *rank) {
    qvmp::ImplFrame f(MPI_GROUP_RANK_CODE);
    int rc = 0;
    if (qvmp_checkerr && qvmp_outside_init()) rc = QVMP_ERR_NOT_INIT;
    else if (int e = qvmp_check_group(group)) rc = e;
    else if (!rank) rc = QVMP_ERR_ARG_NULL;
    else *rank = group->rank;
    return f.leave(&qvmp_comm_world, rc);
}

int TMPI_Group_translate_ranks(MPI_Group group1, int n, const int *ranks1, MPI_Group group2,
                               int *ranks2) {
    qvmp::ImplFrame f(MPI_GROUP_TRANSLATE_RANKS_CODE);
    int rc = [&]() -> int {
        if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
        if (int e = qvmp_check_group(group1)) return e;
        if (int e = qvmp_check_group(group2)) return e;
        if (qvmp_checkerr && n <= 0) return QVMP_ERR_ARG;
        if (n <= 0) return 0;
        if (!ranks1 || !ranks2) return QVMP_ERR_ARG_NULL;
        // Filling the output first means a member that group2 lacks needs no further handling. If
        // a bad rank ends the loop early, the entries from that one on still read MPI_UNDEFINED.
        for (int j = 0; j < n; j++) ranks2[j] = MPI_UNDEFINED;
        for (int j = 0; j < n; j++) {
            int r = ranks1[j];
            // MPI_PROC_NULL maps to itself and must be caught before the range test, which would
            // refuse it.
            if (r == MPI_PROC_NULL) {
                ranks2[j] = MPI_PROC_NULL;
                continue;
            }
            if (r < 0 || r >= group1->size) return QVMP_ERR_RANK;
            for (int i = 0; i < group2->size; i++) {
                if (group2->procs[i] == group1->procs[r]) {
                    ranks2[j] = i;
                    break;
                }
            }
        }
        return 0;
    }();
    return f.leave(&qvmp_comm_world, rc);
}

// Works from cheap to costly: different sizes settle it, then the size of the intersection shows
// whether the members are the same, and only then does their order matter. {A,B,C} against {C,A,B}
// has an intersection of 3 but differs at position 0, so it is MPI_SIMILAR.
int TMPI_Group_compare(MPI_Group group1, MPI_Group group2, int *result) {
    qvmp::ImplFrame f(MPI_GROUP_COMPARE_CODE);
    int rc = [&]() -> int {
        if (int e = check_two(group1, group2, result)) return e;
        if (group1->size != group2->size) {
            *result = MPI_UNEQUAL;
            return 0;
        }
        MPI_Group inter = MPI_GROUP_NULL;
        if (int e = TMPI_Group_intersection(group1, group2, &inter)) return e;
        // The size is read before the free, which may release the intersection record.
        int k = inter->size;
        if (int e = TMPI_Group_free(&inter)) return e;
        if (k != group1->size) {
            *result = MPI_UNEQUAL;
            return 0;
        }
        *result = MPI_IDENT;
        for (int i = 0; i < group1->size; i++) {
            if (group1->procs[i] != group2->procs[i]) {
                *result = MPI_SIMILAR;
                break;
            }
        }
        return 0;
    }();
    return f.leave(&qvmp_comm_world, rc);
}

int TMPI_Group_union(MPI_Group group1, MPI_Group group2, MPI_Group *newgroup) {
    qvmp::ImplFrame f(MPI_GROUP_UNION_CODE);
    int rc = [&]() -> int {
        if (int e = check_two(group1, group2, newgroup)) return e;
        // When one side is the static empty group the other is returned by reference, so the
        // result may be the very record that was passed in.
        if (group1 == &qvmp_group_empty) {
            *newgroup = same_ref(group2);
            return 0;
        }
        if (group2 == &qvmp_group_empty) {
            *newgroup = same_ref(group1);
            return 0;
        }
        int *marks;
        // Marks the members of group2 that group1 lacks. The union is all of group1 in order, then
        // these: {A,B} and {B,C} give extra = 1 and the result {A,B,C}.
        int extra = mark_by_membership(group2, group1, false, &marks);
        if (extra < 0) return QVMP_ERR_MALLOC;
        qvmp_group *g;
        if (int e = new_group(group1->size + extra, &g)) return e;
        for (int i = 0; i < group1->size; i++) qvmp_group_add_member(g, i, group1, i);
        for (int i = 0, j = group1->size; i < group2->size; i++)
            if (marks[i]) qvmp_group_add_member(g, j++, group2, i);
        g->rank = group1->rank;
        // Members of group1 keep their positions, so a rank known there carries over. Otherwise
        // the caller can only be among the members added from group2, and the search starts after
        // group1's.
        if (g->rank == MPI_UNDEFINED) g->rank = own_rank(g, group1->size);
        *newgroup = finish(g);
        return 0;
    }();
    return f.leave(&qvmp_comm_world, rc);
}

int TMPI_Group_intersection(MPI_Group group1, MPI_Group group2, MPI_Group *newgroup) {
    qvmp::ImplFrame f(MPI_GROUP_INTERSECTION_CODE);
    int rc = [&]() -> int {
        if (int e = check_two(group1, group2, newgroup)) return e;
        if (group1 == &qvmp_group_empty || group2 == &qvmp_group_empty) {
            *newgroup = empty_ref();
            return 0;
        }
        return select_by_membership(group1, group2, true, newgroup);
    }();
    return f.leave(&qvmp_comm_world, rc);
}

int TMPI_Group_difference(MPI_Group group1, MPI_Group group2, MPI_Group *newgroup) {
    qvmp::ImplFrame f(MPI_GROUP_DIFFERENCE_CODE);
    int rc = [&]() -> int {
        if (int e = check_two(group1, group2, newgroup)) return e;
        if (group1 == &qvmp_group_empty) {
            *newgroup = empty_ref();
            return 0;
        }
        if (group2 == &qvmp_group_empty) {
            *newgroup = same_ref(group1);
            return 0;
        }
        return select_by_membership(group1, group2, false, newgroup);
    }();
    return f.leave(&qvmp_comm_world, rc);
}

int TMPI_Group_incl(MPI_Group group, int n, const int *ranks, MPI_Group *newgroup) {
    qvmp::ImplFrame f(MPI_GROUP_INCL_CODE);
    int rc = [&]() -> int {
        if (int e = list_checks(group, n, ranks, newgroup)) return e;
        if (n == 0 || group == &qvmp_group_empty) {
            *newgroup = empty_ref();
            return 0;
        }
        // The marks serve only to refuse bad or repeated ranks here; the copy below follows the
        // order of the list, not of the group. Doing this before new_group means a bad list leaves
        // nothing to release.
        if (int e = mark_ranks(group, n, ranks)) return e;
        qvmp_group *g;
        if (int e = new_group(n, &g)) return e;
        g->rank = MPI_UNDEFINED;
        for (int i = 0; i < n; i++) {
            qvmp_group_add_member(g, i, group, ranks[i]);
            // The list position becomes the new rank: with ranks {4,2,0}, a caller of rank 2 gets
            // rank 1.
            if (ranks[i] == group->rank) g->rank = i;
        }
        *newgroup = finish(g);
        return 0;
    }();
    return f.leave(&qvmp_comm_world, rc);
}

int TMPI_Group_excl(MPI_Group group, int n, const int *ranks, MPI_Group *newgroup) {
    qvmp::ImplFrame f(MPI_GROUP_EXCL_CODE);
    int rc = [&]() -> int {
        if (int e = list_checks(group, n, ranks, newgroup)) return e;
        if (n == 0) {
            *newgroup = same_ref(group);
            return 0;
        }
        if (int e = mark_ranks(group, n, ranks)) return e;
        // mark_ranks has shown the n ranks to be distinct, so n equal to the size means that no
        // member remains.
        if (n == group->size) {
            *newgroup = empty_ref();
            return 0;
        }
        return select_unmarked(group, n, newgroup);
    }();
    return f.leave(&qvmp_comm_world, rc);
}

int TMPI_Group_range_incl(MPI_Group group, int n, int ranges[][3], MPI_Group *newgroup) {
    qvmp::ImplFrame f(MPI_GROUP_RANGE_INCL_CODE);
    int rc = [&]() -> int {
        if (int e = range_checks(group, n, ranges, newgroup)) return e;
        if (n == 0 || group == &qvmp_group_empty) {
            *newgroup = empty_ref();
            return 0;
        }
        // A first pass checks every range and adds up the counts, so the new group can be
        // allocated once at its exact size. Each accepted range lies inside the group, and the
        // total is kept in 64 bits because many ranges may overlap.
        long long total = 0;
        for (int i = 0; i < n; i++) {
            Range r = range_at(ranges, i);
            if (r.stride == 0) return QVMP_ERR_ARG;
            if (qvmp_checkerr && !range_valid(r, group->size)) return QVMP_ERR_ARG;
            long long c = r.count();
            if (c == 0) continue;
            // every rank a range names lies between its first and its last
            long long end = r.rank(c - 1);
            if (r.first < 0 || r.first >= group->size || end < 0 || end >= group->size)
                return QVMP_ERR_ARG;
            total += c;
        }
        if (total == 0) {
            *newgroup = empty_ref();
            return 0;
        }
        if (total > group->size) return QVMP_ERR_RANK; // some rank is named twice
        int *marks = marks_of(group);
        // The total is between 1 and the group's size here, so the group is not empty and a null
        // array can only mean a failed allocation.
        if (!marks) return QVMP_ERR_MALLOC;
        qvmp_group *g;
        if (int e = new_group(static_cast<int>(total), &g)) return e;
        int j = 0;
        for (int i = 0; i < n; i++) {
            Range r = range_at(ranges, i);
            for (long long k = 0, c = r.count(); k < c; k++) {
                int rank = static_cast<int>(r.rank(k));
                if (marks[rank]) {
                    // The slots not yet filled are null, and qvmp_freegroup would follow those
                    // pointers if size still covered them.
                    g->size = j; // release only the slots filled so far
                    qvmp_freegroup(g);
                    return QVMP_ERR_RANK;
                }
                marks[rank] = 1;
                qvmp_group_add_member(g, j, group, rank);
                // No reset is needed when the caller is not named, because qvmp_creategroup starts
                // the rank at MPI_UNDEFINED.
                if (rank == group->rank) g->rank = j;
                j++;
            }
        }
        *newgroup = finish(g);
        return 0;
    }();
    return f.leave(&qvmp_comm_world, rc);
}

int TMPI_Group_range_excl(MPI_Group group, int n, int ranges[][3], MPI_Group *newgroup) {
    qvmp::ImplFrame f(MPI_GROUP_RANGE_EXCL_CODE);
    int rc = [&]() -> int {
        if (int e = range_checks(group, n, ranges, newgroup)) return e;
        if (group == &qvmp_group_empty) {
            *newgroup = empty_ref();
            return 0;
        }
        if (n == 0) {
            *newgroup = same_ref(group);
            return 0;
        }
        int *marks = marks_of(group);
        if (!marks && group->size > 0) return QVMP_ERR_MALLOC;
        int marked = 0;
        for (int i = 0; i < n; i++) {
            Range r = range_at(ranges, i);
            // With checking on, each range must be fully valid. With it off, a range reaching
            // outside the group is cut down to the part inside. The zero stride is tested first
            // because range_valid divides by it.
            if (qvmp_checkerr && (r.stride == 0 || !range_valid(r, group->size)))
                return QVMP_ERR_ARG;
            if (r.stride == 0) continue; // names nothing
            long long k0, k1;
            r.inside(group->size, &k0, &k1);
            for (long long k = k0; k < k1; k++) {
                long long rank = r.rank(k);
                // Unlike range inclusion, overlapping ranges are allowed here. Counting a rank
                // only when its mark is first set keeps `marked` equal to the number of excluded
                // members, which select_unmarked uses to size the new group.
                if (!marks[rank]) {
                    marks[rank] = 1;
                    marked++;
                }
            }
        }
        if (marked == 0) {
            *newgroup = same_ref(group);
            return 0;
        }
        if (marked == group->size) {
            *newgroup = empty_ref();
            return 0;
        }
        return select_unmarked(group, marked, newgroup);
    }();
    return f.leave(&qvmp_comm_world, rc);
}

int TMPI_Group_free(MPI_Group *group) {
    qvmp::ImplFrame f(MPI_GROUP_FREE_CODE);
    return f.leave(&qvmp_comm_world, group_free(group));
}

} // extern "C"
