// MPI_PROC, the feature bits every rank publishes and their comparison, and the
// choice of each peer's connection method and flags.
#include "qvmp/config.h"
#include "qvmp/envreg.h"
#include "qvmp/startup/proc.h"

#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/ic.h"
#include "qvmp/instrument.h"
#include "qvmp/state.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// strtol with base 0 into an int; false when no digit was read or the value
// does not fit.
bool read_number(const char *s, long lo, const char **end, int *out) {
    // strtol signals overflow only through errno and does not reset it on success, so an ERANGE
    // left by an earlier call would reject a good number.
    errno = 0;
    char *e = nullptr;
    // Base 0 lets the text choose the radix: "12" is 12, "0x10" is 16 and "010" is 8.
    long v = std::strtol(s, &e, 0);
    *end = e;
    if (e == s || errno == ERANGE || v < lo || v > INT_MAX) return false;
    *out = int(v);
    return true;
}

} // namespace

// Splits "segid,rank,placement". For example "7,3,2" sets segment 7, rank 3, fl_over 0 and
// own_group true. Either output pointer may be null. Each syntax error prints the rest of the text
// from the bad field on and returns -1.
extern "C" int qvmp_parse_mpi_proc(int *segid, int *fl_over) {
    const char *value = qvmp::env::text(qvmp::env::Var::MPI_PROC);
    if (!value) {
        qvmp_printf("getenv failed: MPI_PROC not defined");
        return -1;
    }
    const char *end = nullptr;
    int seg = 0, rank = 0, over = 0;
    if (!read_number(value, -1, &end, &seg) || *end != ',') {
        qvmp_printf("MPI_PROC=%s: Syntax error ", value);
        return -1;
    }
    const char *rank_text = end + 1;
    if (!read_number(rank_text, 0, &end, &rank)) {
        qvmp_printf("MPI_PROC=%s: Rank error", rank_text);
        return -1;
    }
    // Stored before the third field is checked, so a -1 caused by that field still leaves
    // qvmp_myrank changed.
    qvmp_myrank = rank;
    if (*end != ',') {
        qvmp_printf("MPI_PROC=%s: Rank error", rank_text);
        return -1;
    }
    const char *over_text = end + 1;
    // The last field must also end the string: "7,3,1x" fails on the trailing text and "7,3,3" on
    // the range.
    if (!read_number(over_text, 0, &end, &over) || over > 2 || *end != '\0') {
        qvmp_printf("MPI_PROC=%s: fl_over error", over_text);
        return -1;
    }
    if (segid) *segid = seg;
    // placement: 0 a processor each, 1 oversubscribed, 2 a processor each
    // and no traffic through mpirun, which left the rank in its process group
    if (fl_over) *fl_over = over == 1;
    qvmp_launch.segid = seg;
    qvmp_launch.fl_over = over == 1;
    qvmp_launch.own_group = over == 2;
    // With segment id -1 the rank reads the configuration under MPI_ROOT and selects the
    // interconnect here; with another id this step is skipped and MPI_ROOT is not needed.
    if (seg == -1) {
        const char *root = qvmp::env::text(qvmp::env::Var::MPI_ROOT_ENV);
        if (!root) {
            qvmp_printf("MPI_ROOT is not set");
            return -1;
        }
        qvmp_conf_read(root);
        qvmp_select_ic();
    }
    return 0;
}

// The word reflects the settings at the moment of the call, so a flag changed later is not seen by
// the comparison in qvmp_validate_images_into.
extern "C" void qvmp_feature_flags(uint32_t *out) {
    uint32_t f = QVMP_FEAT_ALWAYS | QVMP_FEAT_MT; // this library is always the threaded one
    if (qvmp_instrument_configured) f |= QVMP_FEAT_INSTR;
    if (qvmp_dlib) f |= QVMP_FEAT_DLIB;
    if (qvmp_threadlevel == 3) f |= QVMP_FEAT_THREAD3;
    if (qvmp_flags.cputime) f |= QVMP_FEAT_CPUTIME;
    if (qvmp_flinteroperate) f |= QVMP_FEAT_INTEROP;
    if (qvmp_flags.protocol) f |= QVMP_FEAT_PROTOCOL;
    if (qvmp_launch.rdma_atomics) f |= QVMP_FEAT_RDMA_ATOMICS;
    *out = f;
}

// Judges the n feature words without touching global state; qvmp_validate_images applies the
// verdict. It returns -1 at the first fatal mismatch, and v may then already hold decisions made
// before it.
int qvmp_validate_images_into(const uint32_t *words, int n, int nclients, qvmp_image_verdict &v) {
    v = qvmp_image_verdict{};
    if (n <= 0) return 0;
    auto carriers = [&](uint32_t bit) {
        int c = 0;
        for (int i = 0; i < n; i++) c += (words[i] & bit) != 0;
        return c;
    };
    // With n = 4, a count of 0 or 4 means agreement, and 1 to 3 means the ranks are mixed.
    auto some_not_all = [&](uint32_t bit) {
        int c = carriers(bit);
        return c > 0 && c < n;
    };
    static const struct {
        uint32_t bit;
        const char *text;
    } must_agree[] = {
        {QVMP_FEAT_BIGENDIAN, "Some ranks are not big endian"},
        {QVMP_FEAT_CPUTIME, "Some ranks are not printing usr/system time via MPI_FLAGS=T"},
        {QVMP_FEAT_PROTOCOL, "Some ranks are not reporting protocol via MPI_FLAGS=c"},
        {QVMP_FEAT_INTEROP, "Some ranks not specifying language interoperability via MPI_FLAGS=i"},
        {QVMP_FEAT_DLIB, "Some ranks are not diagnostic"},
    };
    for (const auto &row : must_agree) {
        if (some_not_all(row.bit)) {
            qvmp_printf("%s", row.text);
            return -1;
        }
    }
    // One rank without RDMA atomics is enough to turn them off for the job. This is not an error,
    // unlike the rows above, and it also holds when no rank has the bit.
    if (carriers(QVMP_FEAT_RDMA_ATOMICS) != n) v.clear_rdma_atomics = true;
    if (some_not_all(QVMP_FEAT_THREAD3)) v.set_mtmix = true;
    if (some_not_all(QVMP_FEAT_INSTR)) {
        qvmp_printf("MPI_INSTR: Some ranks do not have instrumentation enabled");
        return -1;
    }
    // Mixed settings of either bit have returned by now, so a nonzero count here means that all n
    // ranks carry it.
    if (carriers(QVMP_FEAT_DLIB) && carriers(QVMP_FEAT_INSTR)) {
        qvmp_printf("MPI_INSTR: Diagnostics and instrumentation are not supported");
        return -1;
    }
    // With several clients these two reports are switched off with a message, and start-up goes
    // on.
    if (nclients > 1) {
        if (carriers(QVMP_FEAT_CPUTIME)) {
            qvmp_printf("IMPI mode does not allow printing of user/system time via MPI_FLAGS=T");
            v.cputime_off = true;
        }
        if (carriers(QVMP_FEAT_PROTOCOL)) {
            qvmp_printf("IMPI mode does not allow printing of protocol via MPI_FLAGS=c");
            v.protocol_off = true;
        }
    }
    return 0;
}

// The verdict is applied even when the result is -1, since it may have been partly filled before
// the failure.
extern "C" int qvmp_validate_images(const uint32_t *words, int n) {
    qvmp_image_verdict v;
    int rc = qvmp_validate_images_into(words, n, qvmp_nclients, v);
    if (v.clear_rdma_atomics) qvmp_launch.rdma_atomics = 0;
    if (v.set_mtmix) qvmp_mtmix = 1;
    if (v.cputime_off) qvmp_flags.cputime = 0;
    if (v.protocol_off) qvmp_flags.protocol = 0;
    return rc;
}

// The first test that holds wins, so shared memory goes before every network method. The
// interconnect bits must be equal, not merely overlap: 4 against 4 gives an RDMA method, while 4
// against 6, or 0 against 0, falls through to TCP.
qvmp_method qvmp_choose_method(const qvmp_method_inputs &in) {
    if (in.self || in.same_shmdomain) return QVMP_METHOD_SHM;
    if (in.all_daemons) return QVMP_METHOD_DAEMON;
    if (in.method5) return QVMP_METHOD_CTLNET;
    if (in.my_icbits != 0 && in.my_icbits == in.peer_icbits) {
        if (in.rdma_own_matching) return QVMP_METHOD_RDMA_MATCH;
        return in.rdma_ondemand ? QVMP_METHOD_RDMA_LAZY : QVMP_METHOD_RDMA;
    }
    return QVMP_METHOD_TCP;
}

uint32_t qvmp_peer_flags(const qvmp_proc &me, const qvmp_proc &peer, int32_t io_host,
                         qvmp_method m, bool rdma_sendrecv_mode) {
    uint32_t f = 0;
    if (peer.hostid == io_host) f |= QVMP_PROC_IOHOST;
    if (peer.hostid == me.hostid) {
        f |= QVMP_PROC_SAMEHOST;
        // Locality is compared only within one host, so equal locality numbers on two hosts do not
        // set SAMELOC.
        if (peer.locality == me.locality) f |= QVMP_PROC_SAMELOC;
    }
    switch (m) {
    case QVMP_METHOD_SHM:
    case QVMP_METHOD_TCP:
        f |= QVMP_PROC_CONNECTED;
        break;
    case QVMP_METHOD_RDMA:
    case QVMP_METHOD_RDMA_LAZY:
        // In send/receive mode an RDMA peer starts without the connected flag, as do peers of the
        // methods under default.
        if (!rdma_sendrecv_mode) f |= QVMP_PROC_CONNECTED;
        break;
    default:
        break;
    }
    return f;
}
