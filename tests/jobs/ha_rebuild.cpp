// High-availability mode with the rebuilding duplication (mpirun --ha-rebuild):
// after a member is lost, MPI_Comm_dup of MPI_COMM_WORLD gives the members
// that can still reach one another a communicator of their own.
//
//   ha_rebuild alive        nobody is lost: the duplicate is congruent with
//                           the world, and both keep working
//   ha_rebuild dead R       rank R ends without MPI_Finalize; a receive from
//                           it fails, and the others rebuild without it
//   ha_rebuild lost R       rank R joins the rebuild and ends after the
//                           context-id gather, before the agreement
//   ha_rebuild lost_row R   rank R ends in the agreement's row exchange,
//                           after its row reached only the next member
//   ha_rebuild cut A B      ranks A and B (A < B) lose their connection but
//                           reach everyone else: A stays, B gets the error
//                           "Invalid group: Null group" (class MPI_ERR_GROUP)
//   ha_rebuild words        the HA word reached every rank: prints hamode
//                           and MPI_HA_NW_PORT_FAILOVER
//
// Every rank left checks its new communicator (size, rank order, a
// reduction, a broadcast and a barrier) and finalizes; the last line of each
// is "rank W: rebuilt N ok" (N the members) or "rank W: excluded ok".
#include "mpi.h"
#include "qvmp/comm.h"
#include "qvmp/comm_build.h"
#include "qvmp/mt.h"
#include "qvmp/routines.h"
#include "qvmp/startup/world.h"
#include "qvmp_codes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

extern "C" int qvmp_hamode;

namespace {

int me = -1, np = 0;
int bad = 0;

void check(bool ok, const char *what, int line) {
    if (ok) return;
    std::fprintf(stderr, "rank %d: ha_rebuild.cpp:%d: check failed: %s\n", me, line, what);
    bad++;
}
#define CHECK(c) check((c), #c, __LINE__)

// Every pair of ranks exchanges a word, so that every connection exists
// before anything is lost.
void touch_all() {
    for (int s = 1; s < np; s++) {
        int out = me, in = -1;
        const int to = (me + s) % np, from = (me - s + np) % np;
        CHECK(MPI_Sendrecv(&out, 1, MPI_INT, to, 3, &in, 1, MPI_INT, from, 3, MPI_COMM_WORLD,
                           MPI_STATUS_IGNORE) == MPI_SUCCESS);
        CHECK(in == from);
    }
}

// The new communicator holds exactly the world ranks of members, in order.
void check_comm(MPI_Comm c, const std::vector<int> &members) {
    int size = -1, rank = -1;
    MPI_Comm_size(c, &size);
    MPI_Comm_rank(c, &rank);
    CHECK(size == int(members.size()));
    int pos = -1;
    for (size_t k = 0; k < members.size(); k++)
        if (members[k] == me) pos = int(k);
    CHECK(rank == pos);
    MPI_Group wg, cg;
    MPI_Comm_group(MPI_COMM_WORLD, &wg);
    MPI_Comm_group(c, &cg);
    std::vector<int> ranks(members.size()), back(members.size(), -2);
    for (size_t k = 0; k < members.size(); k++) ranks[k] = int(k);
    MPI_Group_translate_ranks(cg, int(members.size()), ranks.data(), wg, back.data());
    for (size_t k = 0; k < members.size(); k++) CHECK(back[k] == members[k]);
    MPI_Group_free(&wg);
    MPI_Group_free(&cg);
    MPI_Comm_set_errhandler(c, MPI_ERRORS_RETURN);
    int sum = -1, want = 0;
    for (int m : members) want += m;
    CHECK(MPI_Allreduce(&me, &sum, 1, MPI_INT, MPI_SUM, c) == MPI_SUCCESS);
    CHECK(sum == want);
    int word = rank == size - 1 ? 4242 : 0;
    CHECK(MPI_Bcast(&word, 1, MPI_INT, size - 1, c) == MPI_SUCCESS);
    CHECK(word == 4242);
    CHECK(MPI_Barrier(c) == MPI_SUCCESS);
    // a message around the new ring
    int out = me, in = -1;
    CHECK(MPI_Sendrecv(&out, 1, MPI_INT, (rank + 1) % size, 5, &in, 1, MPI_INT,
                       (rank - 1 + size) % size, 5, c, MPI_STATUS_IGNORE) == MPI_SUCCESS);
    CHECK(in == members[size_t((rank - 1 + size) % size)]);
}

std::vector<int> all_but(std::initializer_list<int> gone) {
    std::vector<int> v;
    for (int r = 0; r < np; r++) {
        bool out = false;
        for (int g : gone) out = out || g == r;
        if (!out) v.push_back(r);
    }
    return v;
}

int error_class(int rc) {
    int cls = -1;
    MPI_Error_class(rc, &cls);
    return cls;
}

// The lost member's share of a rebuild, as far as it gets: the break
// messages and the context-id gather, and with row, its row of the
// agreement to the next member.  Then it ends without MPI_Finalize.
[[noreturn]] void join_and_vanish(bool row) {
    qvmp_comm *w = &qvmp_comm_world;
    // the routine and message class the rebuild's exchanges run under
    qvmp_current_routine = (MPI_COMM_DUP_CODE & ~0xf000) | QVMP_CLASS_HA;
    qvmp_current_comm = w;
    qvmp_comm_break(w);
    std::vector<unsigned char> maps(static_cast<size_t>(np) * (QVMP_CID_MAP_BITS / 8));
    std::vector<int> counters(static_cast<size_t>(np));
    qvmp_ha_cid_gather(w, MPI_COMM_DUP_CODE, maps.data(), counters.data());
    if (row) {
        std::vector<int> mine(static_cast<size_t>(np), 0), theirs(static_cast<size_t>(np), 1);
        MPI_Status st;
        const int tag = qvmp_current_routine;
        TMPI_Sendrecv(mine.data(), np, MPI_INT, (me + 1) % np, tag, theirs.data(), np, MPI_INT,
                      (me - 1 + np) % np, tag, w, &st);
    }
    std::fflush(stdout);
    _exit(0);
}

// Closes this process's connection to world rank peer (both directions).
void cut(int peer) {
    qvmp_world *w = qvmp_world_first();
    CHECK(w && peer >= 0 && peer < w->nprocs);
    if (!w) return;
    qvmp_proc *p = &w->entries[peer];
    CHECK(p->sock >= 0);
    if (p->sock >= 0) shutdown(p->sock, SHUT_RDWR);
}

int finish(const char *what, int members) {
    const int rc = MPI_Finalize();
    CHECK(rc == MPI_SUCCESS);
    if (members > 0) std::printf("rank %d: %s %d %s\n", me, what, members, bad ? "FAILED" : "ok");
    else std::printf("rank %d: %s %s\n", me, what, bad ? "FAILED" : "ok");
    return bad ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &me);
    MPI_Comm_size(MPI_COMM_WORLD, &np);
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    const std::string how = argc > 1 ? argv[1] : "alive";
    const int a = argc > 2 ? std::atoi(argv[2]) : -1;
    const int b = argc > 3 ? std::atoi(argv[3]) : -1;

    if (how == "words") {
        const char *pf = std::getenv("MPI_HA_NW_PORT_FAILOVER");
        std::printf("rank %d: hamode 0x%x failover %s\n", me, unsigned(qvmp_hamode), pf ? pf : "unset");
        return finish("words", 0);
    }
    CHECK(qvmp_hamode == 0x21);
    touch_all();
    MPI_Comm nc = MPI_COMM_NULL;

    if (how == "alive") {
        // Traffic before, several duplicates (the world's spare context ids
        // and then the agreed ones), and traffic on the world after.
        std::vector<MPI_Comm> dups;
        for (int k = 0; k < 9; k++) {
            MPI_Comm d = MPI_COMM_NULL;
            CHECK(MPI_Comm_dup(MPI_COMM_WORLD, &d) == MPI_SUCCESS);
            int cmp = -1;
            MPI_Comm_compare(MPI_COMM_WORLD, d, &cmp);
            CHECK(cmp == MPI_CONGRUENT);
            check_comm(d, all_but({}));
            dups.push_back(d);
        }
        for (size_t i = 0; i < dups.size(); i++)
            for (size_t j = i + 1; j < dups.size(); j++) {
                int cmp = -1;
                MPI_Comm_compare(dups[i], dups[j], &cmp);
                CHECK(cmp == MPI_CONGRUENT);
            }
        check_comm(MPI_COMM_WORLD, all_but({}));
        // a split of the world still works: nobody was lost
        MPI_Comm half = MPI_COMM_NULL;
        CHECK(MPI_Comm_split(MPI_COMM_WORLD, me % 2, me, &half) == MPI_SUCCESS);
        if (half != MPI_COMM_NULL) MPI_Comm_free(&half);
        for (MPI_Comm &d : dups) CHECK(MPI_Comm_free(&d) == MPI_SUCCESS);
        return finish("rebuilt", np);
    }
    if (how == "dead") {
        if (me == a) {
            std::fflush(stdout);
            _exit(0);
        }
        int x = 0;
        const int rc = MPI_Recv(&x, 1, MPI_INT, a, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        CHECK(rc != MPI_SUCCESS);
        CHECK(error_class(rc) == 54);
        const std::vector<int> live = all_but({a});
        const int drc = MPI_Comm_dup(MPI_COMM_WORLD, &nc);
        if (drc != MPI_SUCCESS) std::fprintf(stderr, "rank %d: dup class %d\n", me, error_class(drc));
        CHECK(drc == MPI_SUCCESS);
        if (nc != MPI_COMM_NULL) check_comm(nc, live);
        // the world keeps its lost member: a split of it is refused
        MPI_Comm part = MPI_COMM_NULL;
        CHECK(error_class(MPI_Comm_split(MPI_COMM_WORLD, 0, me, &part)) == 54);
        // a second rebuild, of the rebuilt communicator, keeps everyone
        MPI_Comm again = MPI_COMM_NULL;
        CHECK(MPI_Comm_dup(nc, &again) == MPI_SUCCESS);
        if (again != MPI_COMM_NULL) {
            check_comm(again, live);
            MPI_Comm_free(&again);
        }
        if (nc != MPI_COMM_NULL) MPI_Comm_free(&nc);
        return finish("rebuilt", int(live.size()));
    }
    if (how == "lost" || how == "lost_row") {
        MPI_Barrier(MPI_COMM_WORLD);
        if (me == a) join_and_vanish(how == "lost_row");
        const std::vector<int> live = all_but({a});
        CHECK(MPI_Comm_dup(MPI_COMM_WORLD, &nc) == MPI_SUCCESS);
        if (nc != MPI_COMM_NULL) {
            check_comm(nc, live);
            MPI_Comm_free(&nc);
        }
        return finish("rebuilt", int(live.size()));
    }
    if (how == "cut") {
        MPI_Barrier(MPI_COMM_WORLD);
        if (me == a) cut(b);
        if (me == b) cut(a);
        const int rc = MPI_Comm_dup(MPI_COMM_WORLD, &nc);
        if (me == b) {
            char text[MPI_MAX_ERROR_STRING] = "";
            int len = 0;
            MPI_Error_string(rc, text, &len);
            CHECK(error_class(rc) == MPI_ERR_GROUP);
            CHECK(std::strstr(text, "Null group") != nullptr);
            CHECK(nc == MPI_COMM_NULL);
            return finish("excluded", 0);
        }
        CHECK(rc == MPI_SUCCESS);
        const std::vector<int> live = all_but({b});
        if (nc != MPI_COMM_NULL) {
            check_comm(nc, live);
            MPI_Comm_free(&nc);
        }
        return finish("rebuilt", int(live.size()));
    }
    std::fprintf(stderr, "ha_rebuild: unknown case '%s'\n", how.c_str());
    return 2;
}
