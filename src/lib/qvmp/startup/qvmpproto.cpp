// The protocol table of MPI_FLAGS option c: which transport every host uses
// to reach every other host, gathered on world rank 0 and printed there.
#include "qvmp/state.h"
#include "qvmp/errors.h"
#include "qvmp/envreg.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/startup/hooks.h"
#include "qvmp/startup/proc.h"
#include "qvmp/req/transport.h"
#include "qvmp/startup/world.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using qvmp::hooks::messages;

namespace {

// The interconnect bit refines the name of the two RDMA methods listed. The first matching row
// wins, so flags holding both IBV and UDPL give "IBV". A method without a matching row takes its
// transport's own name.
const char *method_name(int method, int flags) {
    struct Row {
        int method, flag;
        const char *name;
    };
    using namespace qvmp::ctl;
    static const Row rows[] = {
        {QVMP_METHOD_RDMA, IC_BIT_IBV, "IBV"},        {QVMP_METHOD_RDMA, IC_BIT_IBAL, "IBAL"},
        {QVMP_METHOD_RDMA, IC_BIT_UDPL, "UDPL"},      {QVMP_METHOD_RDMA, IC_BIT_GM, "GM"},
        {QVMP_METHOD_RDMA, IC_BIT_VAPI, "VAPI"},      {QVMP_METHOD_RDMA, IC_BIT_IT, "IT"},
        {QVMP_METHOD_RDMA, IC_BIT_ZLQ, "ZLQ"},        {QVMP_METHOD_RDMA_MATCH, IC_BIT_MX, "MX"},
        {QVMP_METHOD_RDMA_MATCH, IC_BIT_PSM, "PSM"},
    };
    for (const Row &r : rows)
        if (r.method == method && (flags & r.flag)) return r.name;
    // The range test guards the array index; a method of -1, the filler of an unset table cell,
    // gives an empty name.
    return method >= 0 && method < QVMP_NMETHODS ? qvmp_transports[method].name : "";
}

std::string rtrim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Text longer than the width is not cut, so it pushes the following columns to the right.
std::string padded(const char *text, int width) {
    std::string s(text);
    if (static_cast<int>(s.size()) < width) s.append(static_cast<size_t>(width) - s.size(), ' ');
    return s;
}

// Ranks of one host in world order, as runs "a - b" or "a", cut with ", .."
// once the text reaches the limit.
std::string rank_list(const qvmp_world *w, int host, int width) {
    std::string out;
    // A width of 5 gives a limit of 65 characters. The limit is tested after a run is added, so
    // the text can pass it by part of a run.
    size_t limit = static_cast<size_t>(75 - 2 * width);
    int first = -1, last = -1;
    // Closes the open run, if there is one, and returns true once the list is full and the caller
    // must stop. A first of -1 means that no run is open.
    auto flush = [&]() {
        if (first < 0) return false;
        if (!out.empty()) out += ", ";
        char buf[32];
        if (first == last) std::snprintf(buf, sizeof buf, "%d", first);
        else std::snprintf(buf, sizeof buf, "%d - %d", first, last);
        out += buf;
        first = -1;
        if (out.size() >= limit) {
            out += ", ..";
            return true;
        }
        return false;
    };
    for (int k = 0; k < w->nprocs; k++) {
        if (w->entries[k].impihost != host) continue;
        // A rank joins the run only if it directly follows the last one: ranks 0, 1, 2 and 5
        // become "0 - 2, 5".
        if (first >= 0 && k == last + 1) {
            last = k;
            continue;
        }
        if (flush()) return out;
        first = last = k;
    }
    // The loop closes a run only when a later one starts, so the final run is still open here.
    flush();
    return out;
}

// Both tables are nhosts by nhosts, stored row by row: the cell i * nhosts + j holds the method
// that host i uses towards host j.
void print_table(const std::vector<int> &meth, const std::vector<int> &fl, int nhosts, int width) {
    std::string header;
    for (int h = 0; h < nhosts; h++) header += padded(std::to_string(h).c_str(), width);
    std::printf(" host | %s\n", rtrim(header).c_str());
    std::printf("======|=%s\n", std::string(header.size(), '=').c_str());
    for (int i = 0; i < nhosts; i++) {
        std::string row;
        for (int j = 0; j < nhosts; j++) {
            size_t at = static_cast<size_t>(i) * nhosts + j;
            row += padded(method_name(meth[at], fl[at]), width);
        }
        std::printf("%5d : %s\n", i, rtrim(row).c_str());
    }
    std::printf("\n");
}

// Prints the summary lines; true when one method serves inside and between
// hosts alike.
bool print_summary(const qvmp_world *w, const std::vector<int> &meth, const std::vector<int> &fl,
                   int nhosts) {
    // Host 0's method to itself is the reference for all pairs inside a host; the first pair
    // between hosts sets the reference for the rest.
    int intra = meth[0], inter = -1, flags = -1;
    bool intra_ok = true, inter_ok = true, any_inter = false;
    for (int k = 0; k < w->nprocs; k++) {
        const qvmp_proc &pk = w->entries[k];
        for (int l = 0; l < w->nprocs; l++) {
            const qvmp_proc &pl = w->entries[l];
            size_t at = static_cast<size_t>(pk.impihost) * nhosts + pl.impihost;
            if (flags == -1) flags = fl[at];
            // Ranks with different host numbers still count as inside one host when the four
            // address bytes at offset 12, the ones printed as the ip, are equal.
            bool inside = k == l || pk.impihost == pl.impihost ||
                          std::memcmp(pk.addr + 12, pl.addr + 12, 4) == 0;
            if (inside) {
                if (meth[at] != intra) intra_ok = false;
            } else if (!any_inter) {
                any_inter = true;
                inter = meth[at];
            } else if (meth[at] != inter) {
                inter_ok = false;
            }
        }
    }
    if (intra_ok)
        std::printf(" Prot -  All Intra-node communication is: %s\n", method_name(intra, flags));
    if (any_inter && inter_ok)
        std::printf(" Prot -  All Inter-node communication is: %s\n", method_name(inter, flags));
    std::printf("\n");
    // A job without any pair between hosts needs only the inside pairs to agree.
    return intra_ok && (!any_inter || (inter_ok && inter == intra));
}

} // namespace

// The ranks of the first world must call this together: each one works out the row of its own
// host, and rank 0 waits for two messages from every other rank before it prints the result.
extern "C" int qvmp_init_print_protocols(void) {
    if (qvmp_mycwid != 0) return 0;
    qvmp_world *w = qvmp_world_first();
    if (!w) return -1;
    int me = qvmp_myrank, np = w->nprocs;
    long prot_max = 16, brief = 0;
    // Only rank 0 prints, so the other ranks do not read these settings; their defaults go unused.
    if (me == 0) {
        prot_max = qvmp::env::integer(qvmp::env::Var::MPI_PROT_MAX);
        brief = qvmp::env::integer(qvmp::env::Var::MPI_PROT_BRIEF);
    }
    // The count is the highest host number plus one, so host numbers must have no gaps; a number
    // without ranks ends in the error below.
    int nhosts = 0;
    for (int k = 0; k < np; k++)
        if (w->entries[k].impihost >= nhosts) nhosts = w->entries[k].impihost + 1;
    // Counts the digits of np and adds one blank, with a minimum of 5: 1000 ranks give 5 and 10000
    // ranks give 6.
    int width = 1;
    for (int n = np; n >= 10; n /= 10) width++;
    width = width + 1 < 5 ? 5 : width + 1;
    int icflags = 0;
    if (qvmp_shmem.ctl)
        std::memcpy(&icflags, static_cast<const char *>(qvmp_shmem.ctl) + qvmp::ctl::IC_BITS, sizeof icflags);

    std::vector<int> row(static_cast<size_t>(nhosts), -1), frow(static_cast<size_t>(nhosts), -1);
    std::vector<int> meth, fl;
    if (me == 0) {
        meth.assign(static_cast<size_t>(nhosts) * nhosts, -1);
        fl.assign(static_cast<size_t>(nhosts) * nhosts, -1);
    }
    for (int h = 0; h < nhosts; h++) {
        int last = -1;
        for (int k = 0; k < np; k++) {
            if (w->entries[k].impihost != h) continue;
            int before = row[h];
            row[h] = w->entries[k].method;
            frow[h] = icflags;
            // This rank's entry for itself must not hide how it reaches its neighbours. With ranks
            // 0 and 1 on a host, rank 1 keeps the method it has for rank 0; its own entry counts
            // only when it is alone there.
            if (k == me && before != -1 && before != row[h]) row[h] = before;
            last = k;
        }
        if (row[h] == -1) {
            qvmp_printf("Cannot identify method for p_host %d", h);
            return -1;
        }
        if (me == 0 && !brief) {
            const unsigned char *a = w->entries[last].addr + 12;
            std::string ranks = rank_list(w, h, width);
            if (qvmp_cid_limited)
                std::printf("Host %d -- ELAN node %d -- ranks %s\n", h, w->entries[last].impihost,
                            ranks.c_str());
            else
                std::printf("Host %d -- ip %d.%d.%d.%d -- ranks %s\n", h, a[0], a[1], a[2], a[3],
                            ranks.c_str());
        }
    }
    if (me == 0) std::printf("\n");

    // Both messages use tag 99 and are told apart by order alone: methods first, then flags. MPI
    // keeps that order between two ranks, and the receives below must match it.
    if (me != 0) {
        int rc = messages.send(row.data(), nhosts, MPI_INT, 0, 99, MPI_COMM_WORLD);
        if (rc == 0) rc = messages.send(frow.data(), nhosts, MPI_INT, 0, 99, MPI_COMM_WORLD);
        return rc;
    }
    std::copy(row.begin(), row.end(), meth.begin() + static_cast<long>(w->entries[0].impihost) * nhosts);
    std::copy(frow.begin(), frow.end(), fl.begin() + static_cast<long>(w->entries[0].impihost) * nhosts);
    // Ranks of one host write to the same row, so the highest rank's row stays. With 4 hosts,
    // ranks 2 and 3 on host 1 both land at offset 4, and rank 3's values remain.
    for (int k = 1; k < np; k++) {
        long at = static_cast<long>(w->entries[k].impihost) * nhosts;
        int rc = messages.recv(meth.data() + at, nhosts, MPI_INT, k, 99, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        if (rc == 0)
            rc = messages.recv(fl.data() + at, nhosts, MPI_INT, k, 99, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        if (rc != 0) return rc;
    }
    // Above the limit the table appears only if the summary finds mixed methods. The summary has
    // been printed by then, as part of the test, and is printed again below the table.
    if (nhosts <= prot_max) {
        print_table(meth, fl, nhosts, width);
        print_summary(w, meth, fl, nhosts);
    } else if (!print_summary(w, meth, fl, nhosts)) {
        print_table(meth, fl, nhosts, width);
        print_summary(w, meth, fl, nhosts);
    }
    std::fflush(stdout);
    return 0;
}
