// The profile's message recorders: which peers a successful call exchanged
// messages with, in which of ten size bins, and, in api mode, which detail
// slot (operator and datatype) the call belongs to.  Byte counts are formed
// in 64 bits and sizes past the last bin's bound land in the last bin.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "qvmp/coll/colltopo.h"
#include "qvmp/comm.h"
#include "qvmp/coll/comm_ext.h"
#include "qvmp/dtype.h"
#include "qvmp/errors.h"
#include "qvmp/instrument.h"
#include "qvmp/op.h"
#include "qvmp/startup/proc.h"
#include "qvmp/req/req.h"
#include "qvmp/routines.h"
#include "qvmp/state.h"
#include "qvmp_codes.h"

extern "C" {
// Set while a recorder describes one call as several steps, such as a reduction followed by a
// broadcast or a scatter. reduce_like and scatterv_counts then leave out their own datatype and
// operator entry, which the compound recorder has already made for the whole call.
int instr_in_compound = 0;

// Both bounds are inclusive and each bin starts one above the previous upper bound, so whole byte
// counts leave no gap: 64 falls in bin 0 and 65 in bin 1. The labels are printed in the report,
// and the last one reads infinity because larger sizes are put there too.
const qvmp_instr_bin instr_bins[QVMP_INSTR_NBINS] = {
    {0, 64, "[0..64]"},
    {65, 256, "[65..256]"},
    {257, 1024, "[257..1024]"},
    {1025, 4096, "[1025..4096]"},
    {4097, 16384, "[4097..16384]"},
    {16385, 65536, "[16385..65536]"},
    {65537, 262144, "[65537..262144]"},
    {262145, 1048576, "[262145..1048576]"},
    {1048577, 4194304, "[1048577..4194304]"},
    {4194305, 2147483647, "[4194305..infinity]"},
};

// Indexed by the operator number that qvmp_instr_api_slot forms, so the order is fixed: 0 for no
// operator, 1 for one without a kind flag, then the kinds in rising order of their flag bits.
const char *const instr_op_names[15] = {
    "n/a",     "userdef", "max",     "min",     "sum",     "product", "log-and", "log-or",
    "log-xor", "bin-and", "bin-or",  "bin-xor", "max-loc", "min-loc", "replace"};
}

namespace {
// Indexed by the datatype part of a slot: 0 when no datatype applies, 1 for a type that is not
// basic, and otherwise the type's dt_basic number. Reordering the names would mislabel the report.
const char *const datatype_class_names[65] = {
    "n/a", "userdef", "unknown", "unknown", "byte", "char", "wchar", "signed char", "short",
    "int", "8-byte int(long long)", "long", "float", "double", "long double", "unsigned char",
    "unsigned short", "unsigned int", "8-byte unsigned int", "unsigned long", "2-int", "2-float",
    "2-double", "short + int", "long + int", "longlong + int", "float + int", "double + int",
    "longdouble + int", "fortran character", "fortran logical", "fortran integer",
    "fortran real", "fortran double-precision", "fortran complex", "fortran double-complex",
    "fortran 1-byte integer", "fortran 2-byte integer", "fortran 4-byte integer",
    "fortran 8-byte integer", "fortran 8-byte logical", "fortran 4-byte real",
    "fortran 8-byte real", "fortran 16-byte real", "fortran integer", "fortran 8-byte ints",
    "2-fortran real", "2-fortran double-precision", "2-fortran 16 byte reals",
    "2-fortran complex", "2-fortran double-cplx", "aint", "offset", "bool", "8 bit integer",
    "16 bit integer", "32 bitinterger", "64 bit integer", "unsigned 8 bit integer",
    "unsigned 16 bit integer", "unsigned 32 bit integer", "unsigned 64 bit integer",
    "floating complex", "double floating complex", "long double floating complex"};

// The bin the previous message fell into: consecutive messages mostly share it.
int instr_last_bin = 0;

bool in_bin(int b, int64_t bytes) {
    double v = static_cast<double>(bytes);
    return instr_bins[b].lower <= v && v <= instr_bins[b].upper;
}

// Bytes of count items; a null datatype gives 0.  The product is 64-bit.
int64_t bytes_of(MPI_Datatype type, long count) {
    // Negative counts and sizes count as no data, so one bad element cannot lower a sum over a
    // counts array. Widening before the multiplication matters: 1000000 items of 8000 bytes make
    // 8000000000, past the range of 32 bits.
    if (!type || count <= 0 || type->dt_size <= 0) return 0;
    return static_cast<int64_t>(count) * static_cast<int64_t>(type->dt_size);
}

// The world rank of member r, -1 for a member of another world, -2 for a
// rank outside the communicator (never used as an index).
int peer_of(MPI_Comm comm, int r) {
    if (!comm || r < 0 || r >= comm->size || !comm->procs) return -2;
    const qvmp_proc *p = comm->procs[r];
    if (!p) return -2;
    if (qvmp_myproc && p->world == qvmp_myproc->world) return p->rank;
    return -1;
}

// Tells a recorder to leave the call out. With qvmp_checkerr off it tests nothing and returns
// false, so the recorders then rely on the arguments they were given. Routines without a root pass
// rank 0.
bool checks_fail(MPI_Comm comm, MPI_Datatype type, const long *count, int rank) {
    if (!qvmp_checkerr) return false;
    if (!comm || !type || !count || *count < 0) return true;
    return rank < 0 || rank >= comm->size;
}

bool collective_ok(MPI_Comm comm) { return comm && !(comm->flags & QVMP_COMM_INTER); }

void message(int code, MPI_Comm comm, int r, int64_t bytes) {
    int peer = peer_of(comm, r);
    if (peer == -2) return;
    qvmp_instrument_m_recroder(code, peer, bytes);
}

// ---- the recorders, as qvmp_instrument_record dispatches them

using Args = void (*)(int, void *, int, void *, const long *, void *);

void rec_send(int code, void *c, int dest, void *t, const long *count, void *extra) {
    auto comm = static_cast<MPI_Comm>(c);
    auto type = static_cast<MPI_Datatype>(t);
    auto op = static_cast<MPI_Op>(extra);
    if (checks_fail(comm, type, count, dest)) return;
    int64_t bytes = bytes_of(type, *count);
    qvmp_instrument_dtops_recroder(code, type, nullptr, op, bytes);
    message(code, comm, dest, bytes);
    int i = qvmp_code_index(code);
    if (i == qvmp_code_index(MPI_SSEND_CODE) || i == qvmp_code_index(MPI_ISSEND_CODE)) {
        // the acknowledgement the destination sends back
        qvmp_instrument_dtops_recroder(-code, type, nullptr, op, bytes);
        message(-code, comm, dest, 0);
    }
}

void rec_scatter(int code, void *c, int root, void *t, const long *count, void *) {
    auto comm = static_cast<MPI_Comm>(c);
    auto type = static_cast<MPI_Datatype>(t);
    if (!collective_ok(comm) || checks_fail(comm, type, count, root)) return;
    // Only the root sends in a scatter, so the other members have nothing to enter.
    if (comm->rank != root) return;
    qvmp_instrument_dtops_recroder(code, type, nullptr, nullptr, 0);
    for (int j = 0; j < comm->size; j++) message(code, comm, j, 0);
}

// Shared by scatterv and the last step of reduce_scatter; counts must hold comm->size values and
// the caller must be the sending member. The total is formed in a first pass, so with checking on
// a negative count stops this function before it has entered anything.
void scatterv_counts(int code, MPI_Comm comm, MPI_Datatype type, const long *counts) {
    int64_t total = 0;
    for (int j = 0; j < comm->size; j++) {
        if (counts[j] < 0) {
            if (qvmp_checkerr) return;
            continue;
        }
        total += bytes_of(type, counts[j]);
    }
    if (!instr_in_compound) qvmp_instrument_dtops_recroder(code, type, nullptr, nullptr, total);
    for (int j = 0; j < comm->size; j++)
        message(code, comm, j, counts[j] < 0 ? 0 : bytes_of(type, counts[j]));
}

void rec_scatterv(int code, void *c, int root, void *t, const long *counts, void *) {
    auto comm = static_cast<MPI_Comm>(c);
    auto type = static_cast<MPI_Datatype>(t);
    // counts is tested here by hand because checks_fail looks at a single count, and this is an
    // array whose elements scatterv_counts tests.
    if (!collective_ok(comm) || !counts) return;
    if (qvmp_checkerr && (!type || root < 0 || root >= comm->size)) return;
    if (comm->rank != root) return;
    scatterv_counts(code, comm, type, counts);
}

void rec_gather(int code, void *c, int root, void *t, const long *count, void *) {
    auto comm = static_cast<MPI_Comm>(c);
    auto type = static_cast<MPI_Datatype>(t);
    if (!collective_ok(comm) || checks_fail(comm, type, count, root)) return;
    qvmp_instrument_dtops_recroder(code, type, nullptr, nullptr, 0);
    message(code, comm, root, 0);
}

// The call is described as each member sending the same number of bytes to every member, itself
// included. The datatype entry gets the bytes for one member, not the sum.
void rec_allgather(int code, void *c, int, void *t, const long *count, void *) {
    auto comm = static_cast<MPI_Comm>(c);
    auto type = static_cast<MPI_Datatype>(t);
    if (!collective_ok(comm) || checks_fail(comm, type, count, 0)) return;
    int64_t bytes = bytes_of(type, *count);
    qvmp_instrument_dtops_recroder(code, type, nullptr, nullptr, bytes);
    for (int j = 0; j < comm->size; j++) message(code, comm, j, bytes);
}

void rec_alltoallv(int code, void *c, int, void *t, const long *counts, void *) {
    auto comm = static_cast<MPI_Comm>(c);
    auto type = static_cast<MPI_Datatype>(t);
    if (!collective_ok(comm) || !counts || (qvmp_checkerr && !type)) return;
    int64_t total = 0;
    for (int j = 0; j < comm->size; j++) total += bytes_of(type, counts[j]);
    qvmp_instrument_dtops_recroder(code, type, nullptr, nullptr, total);
    for (int j = 0; j < comm->size; j++) message(code, comm, j, bytes_of(type, counts[j]));
}

// The datatype of the first member with data chooses the detail slot; the
// byte total is the sum over all members.
void rec_alltoallw(int code, void *c, int, void *t, const long *counts, void *) {
    auto comm = static_cast<MPI_Comm>(c);
    auto types = static_cast<MPI_Datatype *>(t);
    if (!collective_ok(comm) || !counts || !types) return;
    int64_t total = 0;
    MPI_Datatype first = nullptr;
    for (int j = 0; j < comm->size; j++) {
        total += bytes_of(types[j], counts[j]);
        if (!first && types[j] && counts[j] > 0) first = types[j];
    }
    // No member has data, so the first member's type is used. It may be null, and the datatype
    // entry then skips its contiguity count.
    if (!first) first = types[0];
    qvmp_instrument_dtops_recroder(code, first, nullptr, nullptr, total);
    for (int j = 0; j < comm->size; j++) message(code, comm, j, bytes_of(types[j], counts[j]));
}

void rec_scan(int code, void *c, int, void *t, const long *count, void *extra) {
    auto comm = static_cast<MPI_Comm>(c);
    auto type = static_cast<MPI_Datatype>(t);
    if (!collective_ok(comm) || checks_fail(comm, type, count, 0)) return;
    // A scan is described as a chain, each member sending to the next, so the last one has no
    // message. In a group of 4, rank 2 enters a message to 3 and rank 3 enters nothing.
    if (comm->rank == comm->size - 1) return;
    int64_t bytes = bytes_of(type, *count);
    qvmp_instrument_dtops_recroder(code, type, nullptr, static_cast<MPI_Op>(extra), bytes);
    message(code, comm, comm->rank + 1, bytes);
}

// The partners of the caller in the root's tree: at each level where the
// caller has a position above 0, the member at its position with the
// level's lowest set bit cleared (its parent there).
template <class F> void tree_partners(MPI_Comm comm, int root, F &&each) {
    auto *t = comm->ext ? static_cast<qvmp_colltopo *>(qvmp_comm_ext_get(1, comm)) : nullptr;
    if (!t || root < 0 || root >= comm->size) return;
    qvmp_colllayout *l = qvmp_colltopo_layout(t, root);
    // The three levels are taken one after another. A member with index 0 at a level, or a level
    // with fewer than two members, has no parent there. For index 6 (binary 110) with mylevel 1
    // the partner is 6 ^ 2 = 4.
    for (const qvmp_hcube *h : {&l->local, &l->node, &l->host}) {
        if (h->count < 2 || h->myidx <= 0 || h->myidx >= h->count || h->mylevel < 0) continue;
        int partner = h->myidx ^ (1 << h->mylevel);
        if (partner < 0 || partner >= h->count) continue;
        each(h->ranks[partner]);
    }
}

// Describes a call that runs along the tree. toward_root chooses the direction: a reduction sends
// to the parent and is entered under code, while a broadcast receives from the parent and is
// entered under -code, which puts it in the second half of the peer's record.
void reduce_like(int code, MPI_Comm comm, int root, MPI_Datatype type, int64_t bytes, MPI_Op op,
                 bool toward_root) {
    // A communicator of one has no partners, so the call is shown as one message from the member
    // to itself.
    if (comm->size == 1) {
        if (!instr_in_compound) qvmp_instrument_dtops_recroder(code, type, nullptr, op, bytes);
        message(code, comm, 0, bytes);
        return;
    }
    if (!instr_in_compound)
        qvmp_instrument_dtops_recroder(toward_root ? code : -code, type, nullptr, op, bytes);
    tree_partners(comm, root, [&](int r) { message(toward_root ? code : -code, comm, r, bytes); });
}

void rec_reduce(int code, void *c, int root, void *t, const long *count, void *extra) {
    auto comm = static_cast<MPI_Comm>(c);
    auto type = static_cast<MPI_Datatype>(t);
    if (!collective_ok(comm) || checks_fail(comm, type, count, root)) return;
    reduce_like(code, comm, root, type, bytes_of(type, *count), static_cast<MPI_Op>(extra), true);
}

void rec_bcast(int code, void *c, int root, void *t, const long *count, void *) {
    auto comm = static_cast<MPI_Comm>(c);
    auto type = static_cast<MPI_Datatype>(t);
    if (!collective_ok(comm) || checks_fail(comm, type, count, root)) return;
    reduce_like(code, comm, root, type, bytes_of(type, *count), nullptr, false);
}

// Allreduce and reduce_scatter_block: one compound call, the reduction
// toward rank 0 and, for an allreduce, the broadcast half after it.
void rec_reduce_then(int code, void *c, void *t, const long *count, void *extra, bool bcast) {
    auto comm = static_cast<MPI_Comm>(c);
    auto type = static_cast<MPI_Datatype>(t);
    auto op = static_cast<MPI_Op>(extra);
    if (!collective_ok(comm) || checks_fail(comm, type, count, 0)) return;
    int64_t bytes = bytes_of(type, *count);
    qvmp_instrument_dtops_recroder(code, type, nullptr, op, bytes);
    // The flag goes up after the entry above and must come down before returning; left set, it
    // would keep later calls of reduce_like and scatterv_counts from making their datatype entry.
    instr_in_compound = 1;
    reduce_like(code, comm, 0, type, bytes, op, true);
    if (bcast) reduce_like(code, comm, 0, type, bytes, nullptr, false);
    instr_in_compound = 0;
}

void rec_allreduce(int code, void *c, int, void *t, const long *count, void *extra) {
    rec_reduce_then(code, c, t, count, extra, true);
}

// Described as a reduction of all the counts together to rank 0, which then scatters each member
// its part. With counts 2, 3 and 5 of a 4-byte type, the reduction messages are 40 bytes and rank
// 0's scatter messages 8, 12 and 20.
void rec_reduce_scatter(int code, void *c, int, void *t, const long *counts, void *extra) {
    auto comm = static_cast<MPI_Comm>(c);
    auto type = static_cast<MPI_Datatype>(t);
    auto op = static_cast<MPI_Op>(extra);
    if (!collective_ok(comm) || !counts || (qvmp_checkerr && !type)) return;
    int64_t total = 0;
    for (int j = 0; j < comm->size; j++) total += bytes_of(type, counts[j]);
    qvmp_instrument_dtops_recroder(code, type, nullptr, op, bytes_of(type, counts[0]));
    instr_in_compound = 1;
    reduce_like(code, comm, 0, type, total, op, true);
    if (comm->rank == 0) scatterv_counts(code, comm, type, counts);
    instr_in_compound = 0;
}

void rec_reduce_scatter_block(int code, void *c, int, void *t, const long *count, void *extra) {
    rec_reduce_then(code, c, t, count, extra, false);
}

// One-sided: a get sends its request and takes the data back from the
// target (credited to the target); a put or accumulate sends the data.
void rec_rma(int code, void *c, int target, void *t, const long *count, void *extra) {
    auto comm = static_cast<MPI_Comm>(c);
    auto type = static_cast<MPI_Datatype>(t);
    auto op = static_cast<MPI_Op>(extra);
    if (!comm || checks_fail(comm, type, count, target)) return;
    int64_t bytes = bytes_of(type, *count);
    // A get of 800 bytes is entered as a 0-byte message to the target and an 800-byte one back
    // under -code.
    if (qvmp_code_index(code) == qvmp_code_index(MPI_GET_CODE)) {
        qvmp_instrument_dtops_recroder(code, type, nullptr, op, 0);
        message(code, comm, target, 0);
        qvmp_instrument_dtops_recroder(-code, type, nullptr, op, bytes);
        message(-code, comm, target, bytes);
        return;
    }
    qvmp_instrument_dtops_recroder(code, type, nullptr, op, bytes);
    message(code, comm, target, bytes);
}

// ---- the by-reference recorders: each hands its recorder a private copy
// of the count, or of the counts array, one count per member.

template <Args Rec> void ref_count(int code, void *c, int peer, void *t, const long *count,
                                   void *extra) {
    if (!count) return;
    long copy = *count;
    Rec(code, c, peer, t, &copy, extra);
}

// The array is read only where the recorder reads it: on an
// intracommunicator, and for a scatter at the root alone (elsewhere the
// caller need not pass one).
template <Args Rec, bool RootOnly>
void ref_counts(int code, void *c, int root, void *t, const long *counts, void *extra) {
    auto comm = static_cast<MPI_Comm>(c);
    if (!counts || !collective_ok(comm) || comm->size <= 0) return;
    if (RootOnly && comm->rank != root) return;
    auto *copy = static_cast<long *>(std::malloc(size_t(comm->size) * sizeof(long)));
    // Without memory the call is simply left out of the profile; the caller sees no error.
    if (!copy) return;
    std::memcpy(copy, counts, size_t(comm->size) * sizeof(long));
    Rec(code, c, root, t, copy, extra);
    std::free(copy);
}

// One routine's pair of recorders, both with the signature Args. rec reads the count where it
// lies; ref copies it first and then calls the same recorder. A null rec, as in the last row of
// the table, leaves the routine with ref alone.
struct RecorderRow {
    const char *name;
    Args rec;
    Args ref;
};

// A routine whose by-reference recorder hands its recorder one count...
template <Args Rec> constexpr RecorderRow by_count(const char *name) { return {name, Rec, ref_count<Rec>}; }
// ... or the counts array (RootOnly: read at the root alone).
template <Args Rec, bool RootOnly = false> constexpr RecorderRow by_counts(const char *name) {
    return {name, Rec, ref_counts<Rec, RootOnly>};
}

// MPIQV_LP_Bcast has only the by-reference recorder of a broadcast; its
// row is not enabled at load.
const RecorderRow recorder_rows[] = {
    by_count<rec_send>("MPI_Bsend"),
    by_count<rec_send>("MPI_Ibsend"),
    by_count<rec_send>("MPI_Irsend"),
    by_count<rec_send>("MPI_Isend"),
    by_count<rec_send>("MPI_Issend"),
    by_count<rec_send>("MPI_Rsend"),
    by_count<rec_send>("MPI_Send"),
    by_count<rec_send>("MPI_Sendrecv"),
    by_count<rec_send>("MPI_Sendrecv_replace"),
    by_count<rec_send>("MPI_Ssend"),
    by_count<rec_send>("MPI_Start"),
    by_count<rec_send>("MPI_Startall"),
    by_count<rec_rma>("MPI_Accumulate"),
    by_count<rec_rma>("MPI_Get"),
    by_count<rec_rma>("MPI_Put"),
    by_count<rec_scatter>("MPI_Scatter"),
    by_counts<rec_scatterv, true>("MPI_Scatterv"),
    by_count<rec_gather>("MPI_Gather"),
    by_count<rec_gather>("MPI_Gatherv"),
    by_count<rec_allgather>("MPI_Allgather"),
    by_count<rec_allgather>("MPI_Allgatherv"),
    by_count<rec_allgather>("MPI_Alltoall"),
    by_counts<rec_alltoallv>("MPI_Alltoallv"),
    by_counts<rec_alltoallw>("MPI_Alltoallw"),
    by_count<rec_scan>("MPI_Scan"),
    by_count<rec_scan>("MPI_Exscan"),
    by_count<rec_reduce>("MPI_Reduce"),
    by_count<rec_reduce>("MPI_Reduce_local"),
    by_count<rec_bcast>("MPI_Bcast"),
    by_count<rec_allreduce>("MPI_Allreduce"),
    by_count<rec_allreduce>("MPI_Barrier"),
    by_counts<rec_reduce_scatter>("MPI_Reduce_scatter"),
    by_count<rec_reduce_scatter_block>("MPI_Reduce_scatter_block"),
    {"MPIQV_LP_Bcast", nullptr, ref_count<rec_bcast>},
};

const char *const op_routines[] = {"MPI_Allreduce", "MPI_Op_create", "MPI_Op_free",
                                   "MPI_Reduce", "MPI_Reduce_scatter", "MPI_Scan",
                                   "MPI_Op_c2f", "MPI_Accumulate", "MPI_Exscan"};
const char *const two_type_routines[] = {
    "MPI_Allgather", "MPI_Allgatherv", "MPI_Alltoall", "MPI_Alltoallv", "MPI_Gather",
    "MPI_Gatherv", "MPI_Scatter", "MPI_Scatterv", "MPI_Sendrecv", "MPI_Accumulate",
    "MPI_Alltoallw", "MPI_Get", "MPI_Put"};
const char *const one_type_routines[] = {
    "MPI_Allreduce", "MPI_Bcast", "MPI_Bsend", "MPI_Get_count", "MPI_Ibsend", "MPI_Irecv",
    "MPI_Irsend", "MPI_Isend", "MPI_Issend", "MPI_Pack", "MPI_Recv", "MPI_Reduce",
    "MPI_Reduce_scatter", "MPI_Rsend", "MPI_Send", "MPI_Ssend", "MPI_Unpack", "MPI_Type_c2f",
    "MPI_Pack_external", "MPI_Unpack_external", "MPI_Pack_external_size"};

// Per routine index: bit 0 takes an operator, bits 1-2 the datatype arguments.
unsigned char properties[QVMP_NROUTINES];

struct PropertiesInit {
    PropertiesInit() {
        auto mark = [](const char *name, unsigned char bits) {
            int code = qvmp_mpiname_lookup(name);
            // The bits are added, not assigned, because a routine can be in an operator list and a
            // datatype list: MPI_Reduce ends with 1 | 2 = 3. A name without a positive code is
            // passed over.
            if (code > 0) properties[qvmp_code_index(code)] |= bits;
        };
        for (const char *n : op_routines) mark(n, 1);
        for (const char *n : two_type_routines) mark(n, 4);
        for (const char *n : one_type_routines) mark(n, 2);
    }
};

// Accepts a routine index, a full code or a negated code. Values below QVMP_NROUTINES are taken as
// indexes already, so a full code must be at least that large to be converted.
int routine_of(int code_or_index) {
    int v = code_or_index < 0 ? -code_or_index : code_or_index;
    return v >= QVMP_NROUTINES ? qvmp_code_index(v) : v;
}

void properties_once() {
    // C++ runs this constructor on the first call only, even with several threads arriving at
    // once; later calls find the table filled.
    static PropertiesInit init;
}
} // namespace

extern "C" {
// Gives a bin from 0 to QVMP_INSTR_NBINS - 1 for any input: -5 is taken as 0 and gives bin 0, 300
// gives bin 2 and 3000000000 gives the last bin.
int qvmp_instr_bin_of(int64_t bytes) {
    if (bytes < 0) bytes = 0;
    for (int b = 0; b < QVMP_INSTR_NBINS; b++)
        if (in_bin(b, bytes)) return b;
    return QVMP_INSTR_NBINS - 1; // past the last bound
}

void qvmp_instr_peer_init(qvmp_instr_peer *p) {
    std::memset(p, 0, sizeof *p);
    // The smallest size starts at the last bin's upper bound so that the first message can lower
    // it; starting from 0, it would stay 0.
    for (auto &h : p->half) h.smallest = 2147483647;
}

// bin indexes two arrays without a test, so the caller must pass a value from qvmp_instr_bin_of or
// one it has checked.
void qvmp_instr_half_add(qvmp_instr_peer_half *h, int64_t bytes, int bin) {
    h->messages++;
    h->bin_messages[bin]++;
    h->bin_bytes[bin] += bytes;
    h->bytes += bytes;
    if (bytes > h->largest) h->largest = bytes;
    if (bytes < h->smallest) h->smallest = bytes;
}

int qvmp_instr_routine_has_op(int routine) {
    properties_once();
    int i = routine_of(routine);
    return (i > 0 && i < QVMP_NROUTINES) ? (properties[i] & 1) : 0;
}

int qvmp_instr_routine_type_args(int routine) {
    properties_once();
    int i = routine_of(routine);
    if (i <= 0 || i >= QVMP_NROUTINES) return 0;
    return (properties[i] & 4) ? 2 : (properties[i] & 2) ? 1 : 0;
}

// Gives 50 x 15 = 750 slots with datatypes and an operator, 50 with datatypes alone, 15 with an
// operator alone and 1 with neither. qvmp_instr_api_slot and the report use the same 50 to build
// and split a slot, so they must change together.
int qvmp_instr_slot_count(int routine) {
    return (qvmp_instr_routine_type_args(routine) ? 50 : 1) * (qvmp_instr_routine_has_op(routine) ? 15 : 1);
}

// Forms the slot as operator number times 50 plus datatype number. An operator whose lowest kind
// bit is 5 gives 2 + (5 - 3) = 4, named sum; with a type numbered 9, named int, the slot is 4 * 50
// + 9 = 209. Outside api mode the slot is always 0.
int qvmp_instr_api_slot(MPI_Op op, int routine, MPI_Datatype type) {
    if (!instr_api) return 0;
    bool has_op = qvmp_instr_routine_has_op(routine);
    bool has_types = qvmp_instr_routine_type_args(routine) > 0;
    int d = 0, e = 0;
    if (has_op && op) {
        unsigned k = op->flags & QVMP_OP_KINDS;
        d = k == 0 ? 1 : 2 + (__builtin_ctz(k) - 3);
        if (d > 14) d = 14;
    }
    if (has_types && type) {
        e = (type->dt_format == QVMP_FMT_BASIC && type->dt_basic > 0 && type->dt_basic <= 50)
                ? type->dt_basic
                : 1;
    }
    if (has_op && has_types) return d * 50 + e;
    if (has_op) return d;
    if (has_types) return e;
    return 0;
}

const char *qvmp_instr_datatype_class_name(int slot) {
    return (slot >= 0 && slot <= 64) ? datatype_class_names[slot] : "unknown";
}

// Adds one message to the record of a world rank. The records are shifted by one, so peer -1 (a
// member of another world) uses entry 0 and world rank 3 uses entry 4.
void qvmp_instrument_m_recroder(int code, int peer, int64_t bytes) {
    if (instr_blocking_only) return;
    qvmp_instr_state &st = qvmp_instr_state_rec;
    if (!st.peers || peer < -1 || peer + 1 >= st.npeers) return;
    int b = instr_last_bin;
    // The remembered bin is tried first, and the table is searched only when the size is not in
    // it. A negative size is in no bin, so it goes to qvmp_instr_bin_of and lands in bin 0.
    if (b < 0 || b >= QVMP_INSTR_NBINS || !in_bin(b, bytes)) b = qvmp_instr_bin_of(bytes);
    instr_last_bin = b;
    // Half 0 holds what this process sent and half 1 what came back from the peer. A message to
    // itself goes in half 0 under either sign.
    int half = (code > 0 || peer == qvmp_myrank) ? 0 : 1;
    qvmp_instr_half_add(&st.peers[peer + 1].half[half], bytes, b);
}

// Enters one call by datatype and operator: contiguity counts per routine and, in api mode, per
// detail slot, plus the message size of that slot. code may be negated; its sign only picks the
// half of the size record.
void qvmp_instrument_dtops_recroder(int code, MPI_Datatype type, MPI_Datatype type2, MPI_Op op,
                                    int64_t bytes) {
    if (instr_blocking_only) return;
    qvmp_instr_state &st = qvmp_instr_state_rec;
    int i = routine_of(code);
    if (i <= 0 || i >= QVMP_NROUTINES || !st.stats) return;
    qvmp_instr_stat *detail = nullptr;
    int slot = -1;
    if (instr_api && i < QVMP_INSTR_NSLOTS) {
        slot = qvmp_instr_api_slot(op, i, type);
        instr_slot[i] = slot;
        if (st.detail_stats[i] && slot < qvmp_instr_slot_count(i)) {
            detail = &st.detail_stats[i][slot];
            detail->calls++;
        } else {
            // A slot without a detail record gets no detail entry; the per-routine counts below
            // still go on.
            slot = -1;
        }
    }
    int nargs = qvmp_instr_routine_type_args(i);
    for (int k = 0; k < 2; k++) {
        MPI_Datatype t = k == 0 ? type : type2;
        if (!t || nargs <= k) continue;
        bool contig = qvmp_dtype_contig(t);
        (contig ? st.stats[i].contiguous : st.stats[i].noncontiguous)++;
        if (detail) (contig ? detail->contiguous : detail->noncontiguous)++;
    }
    int b = qvmp_instr_bin_of(bytes);
    instr_call_bin = b;
    if (detail && slot >= 0 && st.detail_peers[i])
        qvmp_instr_half_add(&st.detail_peers[i][slot].half[code > 0 ? 0 : 1], bytes, b);
}

void qvmp_instr_install_recorders(void) {
    for (const RecorderRow &row : recorder_rows) {
        int code = qvmp_mpiname_lookup(row.name);
        if (code <= 0) continue;
        qvmp_ifilter_row &f = qvmp_ifilter[qvmp_code_index(code)];
        // The table stores untyped function pointers. Whoever calls one must cast it back to the
        // Args signature first, since calling through another function type is undefined in C++.
        f.record = reinterpret_cast<void (*)(void)>(row.rec);
        f.record_ref = reinterpret_cast<void (*)(void)>(row.ref);
    }
}
}

// Persistent sends started by MPI_Start and MPI_Startall: each started send
// request is described as its send would be.
void qvmp_record_requests(int code, MPI_Request *reqs, int n) {
    // The code must also be the current routine, so requests started while another routine is
    // current add nothing here.
    if (!qvmp_instrument_on || qvmp_current_routine != code || !reqs ||
        !qvmp_ifilter[qvmp_code_index(code)].enabled)
        return;
    for (int k = 0; k < n; k++) {
        MPI_Request r = reqs[k];
        if (!r || r->rq_kind != RQ_KIND_SEND) continue;
        long count = r->rq_count;
        qvmp_instrument_record(code, r->rq_comm, r->rq_peer, r->rq_dtype, &count, nullptr);
    }
}
