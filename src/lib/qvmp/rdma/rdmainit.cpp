// RDMA start-up settings: the transport mode, the message-size switches,
// pool and slot counts, coalescing and the one-sided and intra-host
// switches, read into qvmp_rdma_globals from the control segment's words
// and the environment.
// Values that cannot be sizes (negative, or zero where a count is needed)
// are refused with a warning and the default kept.
#include "qvmp/envreg.h"
#include "qvmp/rdma/rdma.h"
#include "qvmp/rdma/rdma_slots.h"

#include "qvmp/config.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/errors.h"
#include "qvmp/startup/proc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

qvmp_rdma_record &g() { return qvmp_rdma_globals; }

using qvmp::env::Var;

// Set and not empty.
const char *value_of(Var v) { return qvmp::env::given(v) ? qvmp::env::text(v) : nullptr; }

void illegal(Var var, const char *v) {
    qvmp_printf("WARNING: %s set to illegal value %s. Ignoring.", qvmp::env::row(var).name, v);
}

// One whole number by its row (which holds its lower bound); a bad value
// is warned of in the RDMA settings' own words and ignored.
void read_int(Var var, int32_t *field) {
    const char *v = value_of(var);
    if (!v) return;
    long x = 0, clamped;
    if (!qvmp::env::parse(qvmp::env::row(var), v, &x, &clamped)) return illegal(var, v);
    *field = int32_t(x);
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
            long t[2];
            if (qvmp::env::parse_list(qvmp::env::row(Var::VXMPI_RDMA_RANK_THRESHOLD), v, t, 2) == 2 && t[1] >= t[0]) {
                lo = int(t[0]);
                hi = int(t[1]);
            } else {
                illegal(Var::VXMPI_RDMA_RANK_THRESHOLD, v);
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
        // Numbers not given keep their defaults.
        long m[3] = {r.shortsize, r.readthreshold, r.fragsize};
        const int n = qvmp::env::parse_list(qvmp::env::row(Var::MPI_RDMA_MSGSIZE), v, m, 3);
        if (n < 1 || m[2] < 64) {
            illegal(Var::MPI_RDMA_MSGSIZE, v);
        } else {
            r.shortsize = int(m[0]);
            r.readthreshold = int(m[1]);
            r.fragsize = int(m[2] / 64 * 64);
        }
    }
    // Off, every short message takes a slot of its own and a sender waits
    // for the peer's credits before its window runs out.
    qvmp_rdma_coalescing = 1;
    read_int(Var::MPI_RDMA_COALESCING, &qvmp_rdma_coalescing);
    r.blocksize = 128;
    r.nfragment = 32;
    r.maxbufmsg = 2000;
    read_int(Var::MPI_RDMA_BLOCKSIZE, &r.blocksize);
    read_int(Var::MPI_RDMA_NFRAGMENT, &r.nfragment);
    read_int(Var::MPI_RDMA_MAXBUFMSG, &r.maxbufmsg);
    int32_t n = 0;
    if (r.mode == 2) {
        if (value_of(Var::MPI_RDMA_NSRQRECV)) {
            n = 128;
            read_int(Var::MPI_RDMA_NSRQRECV, &n);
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
        read_int(Var::MPI_RDMA_NENVELOPE, &n);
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
        read_int(Var::MPI_RDMA_READ, &r.rdmaread);
    }
    if (intra) {
        r.intralen = 262144;
        read_int(Var::MPI_RDMA_INTRALEN, &r.intralen);
    }
    r.onesided = onesided;
    *e_out = e;
    *b_out = b;
    *d_out = d;
    return 0;
}

extern "C" void qvmp_rdma_settings_after_device(void) {
    qvmp_rdma_record &r = g();
    read_int(Var::MPI_RDMA_NRDATOM, &r.nrdatom);
    r.pinhandle_size = r.ops.pinhandle_size();
    r.key_size = r.ops.key_size();
    if (r.shortsize < r.pinhandle_size) r.shortsize = r.pinhandle_size;
    if (r.readthreshold < r.shortsize) r.readthreshold = r.shortsize;
    // A raised short size needs the slot size that goes with it, or a short
    // message with its header and marker would not fit a slot.
    const int32_t need = (r.shortsize + 191) / 128 * 128;
    if (r.slotsize < need) r.slotsize = need;
}
