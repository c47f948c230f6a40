// RDMA start-up settings: the transport mode, the message-size switches,
// pool and slot counts, coalescing and the one-sided and intra-host
// switches, read into qvmp_rdma_globals from the control segment's words
// and the environment.
// Values that cannot be sizes (negative, or zero where a count is needed)
// are refused with a warning and the default kept.
#include "qvmp/envreg.h"
#include "qvmp/rdma.h"
#include "qvmp/rdma_slots.h"

#include "qvmp/config.h"
#include "qvmp/ctlseg.h"
#include "qvmp/errors.h"
#include "qvmp/mt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

qvmp_rdma_record &g() { return qvmp_rdma_globals; }

using qvmp::env::Var;

// Set and not empty.
const char *value_of(Var v) { return qvmp::env::given(v) ? qvmp::env::text(v) : nullptr; }

// One "%d" setting; the value must be at least lo.
// (Read with its own scan: the warning below is the RDMA settings' own.)
void read_int(Var var, int32_t *field, int lo) {
    const char *name = qvmp::env::row(var).name;
    const char *v = value_of(var);
    if (!v) return;
    int x = 0;
    if (std::sscanf(v, "%d", &x) != 1 || x < lo) {
        qvmp_printf("WARNING: %s set to illegal value %s. Ignoring.", name, v);
        return;
    }
    *field = x;
}

} // namespace

extern "C" int qvmp_rdma_settings(const qvmp_rdma_startup *in, int *e_out, int *b_out, int *d_out) {
    qvmp_rdma_record &r = g();
    const bool ibal = (in->icbits & qvmp::ctl::IC_BIT_IBAL) != 0 && (in->icbits & qvmp::ctl::IC_BIT_MX) == 0;
    int e = in->nranks - in->reserved;
    int d = in->maxpeers;
    int b = e;
    bool intra = false;
    if (in->placement == 2) {
        d = d + e - 1;
        b = 1;
    } else if (in->placement == 1 && ibal && e >= 2) {
        intra = true;
    }
    int onesided = r.can_read && in->onesided_word ? 1 : 0;
    if (qvmp::env::integer(Var::MPI_1SIDED_MODE) == 2) onesided = 0;
    r.inuse = 1;
    r.nrdatom = 4;
    bool mode_var = true;
    if (qvmp::env::is_set(Var::VXMPI_USE_RDMA))
        r.mode = 0;
    else if (qvmp::env::is_set(Var::VXMPI_USE_SNDRCV))
        r.mode = 1;
    else if (qvmp::env::is_set(Var::VXMPI_USE_SRQ) || qvmp_hamode)
        r.mode = 2;
    else
        mode_var = false;
    int lo = 512, hi = 1024;
    if (!mode_var && !qvmp_hamode) {
        if (const char *v = value_of(Var::VXMPI_RDMA_RANK_THRESHOLD)) {
            int a = lo, c = hi;
            if (std::sscanf(v, "%d,%d", &a, &c) == 2 && a > 0 && c >= a) {
                lo = a;
                hi = c;
            } else {
                qvmp_printf("WARNING: VXMPI_RDMA_RANK_THRESHOLD set to illegal value %s. Ignoring.", v);
            }
        }
    }
    if (in->nprocs > hi) {
        r.mode = 2;
    } else if (in->nprocs > lo && r.mode != 2) {
        r.shortsize /= 2;
        r.readthreshold = r.shortsize;
    }
    if (const char *v = value_of(Var::MPI_RDMA_MSGSIZE)) {
        int s = r.shortsize, t = r.readthreshold, f = r.fragsize;
        const int n = std::sscanf(v, "%d,%d,%d", &s, &t, &f);
        if (n < 1 || s < 0 || t < 0 || f < 64) {
            qvmp_printf("WARNING: MPI_RDMA_MSGSIZE set to illegal value %s. Ignoring.", v);
        } else {
            // Numbers not given keep their defaults.
            r.shortsize = s;
            r.readthreshold = t;
            r.fragsize = f / 64 * 64;
        }
    }
    // Off, every short message takes a slot of its own and a sender waits
    // for the peer's credits before its window runs out.
    qvmp_rdma_coalescing = 1;
    read_int(Var::MPI_RDMA_COALESCING, &qvmp_rdma_coalescing, 0);
    r.blocksize = 128;
    r.nfragment = 32;
    r.maxbufmsg = 2000;
    read_int(Var::MPI_RDMA_BLOCKSIZE, &r.blocksize, 1);
    read_int(Var::MPI_RDMA_NFRAGMENT, &r.nfragment, 1);
    read_int(Var::MPI_RDMA_MAXBUFMSG, &r.maxbufmsg, 0);
    int32_t n = 0;
    if (r.mode == 2) {
        if (value_of(Var::MPI_RDMA_NSRQRECV)) {
            n = 128;
            read_int(Var::MPI_RDMA_NSRQRECV, &n, 1);
        } else {
            int u = in->universe;
            if (u < 1) qvmp_bug("universe_size < 1");
            if (u < d) u = d;
            n = 8 * u;
            if (n > 2048) n = 2048;
            if (n < 128) n = 128;
        }
        r.window = 64;
        r.nsendslots = r.nrecvslots = n;
    } else {
        // One envelope per peer cannot work: the last slot of a window is
        // kept for returning credits.
        n = 8;
        read_int(Var::MPI_RDMA_NENVELOPE, &n, 2);
        r.window = n;
        r.nsendslots = r.nrecvslots = d * n;
        if (r.mode == 0 && n >= 256) {
            qvmp_printf("Less than 256 envelopes supported in rdma mode, current: %d", n);
            return -1;
        }
    }
    r.nenvelope = n;
    r.halfwindow = r.window / 2;
    r.slotsize = (r.shortsize + 191) / 128 * 128;
    r.fragwindow = 5;
    if (r.can_read) {
        r.rdmaread = 1;
        read_int(Var::MPI_RDMA_READ, &r.rdmaread, 0);
    }
    if (intra) {
        r.intralen = 262144;
        read_int(Var::MPI_RDMA_INTRALEN, &r.intralen, 0);
    }
    r.onesided = onesided;
    *e_out = e;
    *b_out = b;
    *d_out = d;
    return 0;
}

extern "C" void qvmp_rdma_settings_after_device(void) {
    qvmp_rdma_record &r = g();
    read_int(Var::MPI_RDMA_NRDATOM, &r.nrdatom, 1);
    r.pinhandle_size = r.ops.pinhandle_size();
    r.key_size = r.ops.key_size();
    if (r.shortsize < r.pinhandle_size) r.shortsize = r.pinhandle_size;
    if (r.readthreshold < r.shortsize) r.readthreshold = r.shortsize;
    // A raised short size needs the slot size that goes with it, or a short
    // message with its header and marker would not fit a slot.
    const int32_t need = (r.shortsize + 191) / 128 * 128;
    if (r.slotsize < need) r.slotsize = need;
}
