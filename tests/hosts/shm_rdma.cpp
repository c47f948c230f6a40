// Long messages between ranks of one host while the InfiniBand device is
// loaded (a job across hosts): above the RDMA layer's intra-host length the
// shared-memory transport has the device write them straight into the
// receiver's buffer, through windows the receiver announces in the sender's
// fragments.  Ranks pair with their neighbour (0 with 1, 2 with 3, ...),
// which must be on the same host, and exchange, at sizes around the
// intra-host length T, the RDMA fragment length L, 1.5 L and beyond:
//   - contiguous bytes, the receive posted first and after the message came,
//     standard and synchronous sends, each way in turn;
//   - strided data on the sending side, the receiving side and both;
//   - receives too short for the message (MPI_ERR_TRUNCATE, the kept bytes
//     right, nothing written past them), contiguous and strided;
//   - all sizes in flight both ways at once.
// Every byte is checked.  The registration cache's counts show which
// messages the device carried: every one above T that does not go by single
// copy, none at or below T.
//
//   shm_rdma          all of the above
//   shm_rdma quick    T, 1.5 L and one byte more of each, fewer variants
#include "qvmp/shm/copyroad.h"
#include "qvmp/shm/mailbox.h"
#include "qvmp/rdma/rdma.h"

#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int rank = 0, partner = 0;

#define CHECK(cond)                                                                                          \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            std::fprintf(stderr, "shm_rdma: rank %d: line %d: check failed: %s\n", rank, __LINE__, #cond); \
            std::fflush(stderr);                                                                             \
            std::exit(1);                                                                                    \
        }                                                                                                    \
    } while (0)
#define OK(call) CHECK((call) == MPI_SUCCESS)

unsigned char byte_of(long i, int seed) { return static_cast<unsigned char>((i * 7 + seed * 31 + 1) & 0xff); }

// Data layouts: plain bytes, or one byte in every two (a type of size 1 and
// extent 2, so that the message keeps the exact length).
enum Layout { FLAT = 0, WIDE = 1 };

struct Buffer {
    std::vector<unsigned char> mem;
    Layout layout;
    long n; // message bytes it holds or has room for
    Buffer(long bytes, Layout l) : mem(size_t(bytes) * (l == WIDE ? 2 : 1) + 16, 0xee), layout(l), n(bytes) {}
    unsigned char &at(long i) { return mem[size_t(layout == WIDE ? 2 * i : i)]; }
    void fill(int seed) {
        for (long i = 0; i < n; i++) at(i) = byte_of(i, seed);
    }
};

MPI_Datatype wide_type() {
    static MPI_Datatype t = MPI_DATATYPE_NULL;
    if (t == MPI_DATATYPE_NULL) {
        OK(MPI_Type_create_resized(MPI_BYTE, 0, 2, &t));
        OK(MPI_Type_commit(&t));
    }
    return t;
}
MPI_Datatype type_of(Layout l) { return l == WIDE ? wide_type() : MPI_BYTE; }

// The kept bytes hold the message, the gaps and everything past are untouched.
void check_received(Buffer &b, long kept, int seed) {
    for (long i = 0; i < kept; i++) {
        if (b.at(i) != byte_of(i, seed)) {
            std::fprintf(stderr, "shm_rdma: rank %d: byte %ld of %ld is %d, expected %d\n", rank, i, kept, b.at(i),
                         byte_of(i, seed));
            std::exit(1);
        }
    }
    const size_t used = size_t(kept) * (b.layout == WIDE ? 2 : 1);
    for (size_t i = 0; i < b.mem.size(); i++) {
        const bool data = i < used && (b.layout == FLAT || i % 2 == 0);
        if (!data && b.mem[i] != 0xee) {
            std::fprintf(stderr, "shm_rdma: rank %d: byte %zu outside the message was written\n", rank, i);
            std::exit(1);
        }
    }
}

void send_go(int tag) { OK(MPI_Send(nullptr, 0, MPI_BYTE, partner, tag, MPI_COMM_WORLD)); }
void wait_go(int tag) { OK(MPI_Recv(nullptr, 0, MPI_BYTE, partner, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE)); }

enum How { POSTED_FIRST, MESSAGE_FIRST, SYNCHRONOUS };

// One message of n bytes between the pair; this rank sends it or receives it
// into room bytes.
void one(bool sender, long n, long room, Layout send_layout, Layout recv_layout, How how, int seed) {
    const int tag = seed & 0x7fff;
    if (sender) {
        Buffer b(n, send_layout);
        b.fill(seed);
        if (how == POSTED_FIRST) wait_go(1);
        int rc = how == SYNCHRONOUS ? MPI_Ssend(b.mem.data(), int(n), type_of(send_layout), partner, tag, MPI_COMM_WORLD)
                                    : MPI_Send(b.mem.data(), int(n), type_of(send_layout), partner, tag, MPI_COMM_WORLD);
        OK(rc);
        if (how == MESSAGE_FIRST) send_go(2);
        return;
    }
    Buffer b(room, recv_layout);
    MPI_Status st;
    int rc;
    if (how == POSTED_FIRST) {
        MPI_Request rq;
        OK(MPI_Irecv(b.mem.data(), int(room), type_of(recv_layout), partner, tag, MPI_COMM_WORLD, &rq));
        send_go(1);
        rc = MPI_Wait(&rq, &st);
        if (rc == MPI_ERR_IN_STATUS) rc = st.MPI_ERROR;
    } else {
        if (how == MESSAGE_FIRST) {
            int flag = 0;
            while (!flag) OK(MPI_Iprobe(partner, tag, MPI_COMM_WORLD, &flag, &st));
        }
        rc = MPI_Recv(b.mem.data(), int(room), type_of(recv_layout), partner, tag, MPI_COMM_WORLD, &st);
    }
    if (room < n) {
        int cls = -1;
        MPI_Error_class(rc, &cls);
        CHECK(cls == MPI_ERR_TRUNCATE);
    } else {
        OK(rc);
        int count = -1;
        OK(MPI_Get_count(&st, type_of(recv_layout), &count));
        CHECK(count == n && st.MPI_SOURCE == partner && st.MPI_TAG == tag);
    }
    check_received(b, std::min(n, room), seed);
    if (how == MESSAGE_FIRST) wait_go(2);
}

long registrations() { return long(qvmp_dereg_state.hits) + long(qvmp_dereg_state.misses); }

// Whether a message of n bytes goes by the device.
bool by_rdma(long n, Layout send_layout) {
    const long T = qvmp_rdma_globals.intralen;
    qvmp::copy_traffic t;
    t.bytes = n;
    t.readable = qvmp_shmset.p2p != 0;
    t.contiguous = send_layout == FLAT;
    t.shared_cores = qvmp_shmset.shared_cores != 0;
    t.user_above = qvmp_shmset.p2p_sendmin;
    const bool single_copy = qvmp::choose_copy_road(t) == qvmp::copy_road::single_copy;
    return T > 0 && n > T && !single_copy;
}

// A message each way, the even rank's first; the registrations tell whether
// the device carried them.
void both_ways(long n, Layout send_layout, Layout recv_layout, How how, int seed) {
    const long before = registrations();
    for (int first = 0; first < 2; first++) one((rank % 2) == first, n, n, send_layout, recv_layout, how, seed + first);
    if (qvmp_dereg_state.on) {
        const bool moved = registrations() > before;
        if (moved != by_rdma(n, send_layout)) {
            std::fprintf(stderr, "shm_rdma: rank %d: %ld bytes went %s the device (intra-host length %d)\n", rank, n,
                         moved ? "through" : "around", qvmp_rdma_globals.intralen);
            std::exit(1);
        }
    }
}

// Every size in flight both ways at once, each to its own tag.
void all_at_once(const std::vector<long> &sizes, int seed) {
    const size_t k = sizes.size();
    std::vector<Buffer> out, in;
    std::vector<MPI_Request> rq;
    for (size_t i = 0; i < k; i++) {
        const Layout sl = i % 3 == 1 ? WIDE : FLAT, rl = i % 3 == 2 ? WIDE : FLAT;
        out.emplace_back(sizes[i], sl);
        in.emplace_back(sizes[i], rl);
    }
    rq.resize(2 * k);
    for (size_t i = 0; i < k; i++)
        OK(MPI_Irecv(in[i].mem.data(), int(sizes[i]), type_of(in[i].layout), partner, int(1000 + i), MPI_COMM_WORLD,
                     &rq[i]));
    for (size_t i = 0; i < k; i++) {
        out[i].fill(seed + int(i) + 64 * (rank % 2));
        OK(MPI_Isend(out[i].mem.data(), int(sizes[i]), type_of(out[i].layout), partner, int(1000 + i), MPI_COMM_WORLD,
                     &rq[k + i]));
    }
    OK(MPI_Waitall(int(2 * k), rq.data(), MPI_STATUSES_IGNORE));
    for (size_t i = 0; i < k; i++) check_received(in[i], sizes[i], seed + int(i) + 64 * (1 - rank % 2));
}

} // namespace

int main(int argc, char **argv) {
    int size = 0;
    OK(MPI_Init(&argc, &argv));
    OK(MPI_Comm_rank(MPI_COMM_WORLD, &rank));
    OK(MPI_Comm_size(MPI_COMM_WORLD, &size));
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
    const bool quick = argc > 1 && !std::strcmp(argv[1], "quick");
    CHECK(size % 2 == 0);
    partner = rank ^ 1;

    // The pair shares a host.
    char name[MPI_MAX_PROCESSOR_NAME] = {}, other[MPI_MAX_PROCESSOR_NAME] = {};
    int len = 0;
    OK(MPI_Get_processor_name(name, &len));
    OK(MPI_Sendrecv(name, MPI_MAX_PROCESSOR_NAME, MPI_CHAR, partner, 7, other, MPI_MAX_PROCESSOR_NAME, MPI_CHAR,
                    partner, 7, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
    CHECK(std::strcmp(name, other) == 0);

    // The device is loaded, and with it the intra-host length.
    const long T = qvmp_rdma_globals.intralen, L = qvmp_rdma_globals.fragsize;
    CHECK(qvmp_rdma_globals.inuse && T > 0 && L >= 64);
    std::vector<long> sizes;
    auto add = [&](long n) {
        if (n > 1024 && std::find(sizes.begin(), sizes.end(), n) == sizes.end()) sizes.push_back(n);
    };
    if (quick) {
        for (long n : {T, T + 1, L + L / 2, L + L / 2 + 1}) add(n);
    } else {
        for (long base : {T, L, L + L / 2})
            for (long d : {-1L, 0L, 1L}) add(base + d);
        add(2 * L);
        add(2 * L + L / 2 + 1);
        add(9 * L + 13); // longer than the fragments a message announces
    }

    int seed = 1;
    for (long n : sizes) {
        both_ways(n, FLAT, FLAT, POSTED_FIRST, seed += 2);
        both_ways(n, WIDE, FLAT, POSTED_FIRST, seed += 2);
        both_ways(n, FLAT, WIDE, MESSAGE_FIRST, seed += 2);
        if (!quick) {
            both_ways(n, FLAT, FLAT, MESSAGE_FIRST, seed += 2);
            both_ways(n, FLAT, FLAT, SYNCHRONOUS, seed += 2);
            both_ways(n, WIDE, WIDE, SYNCHRONOUS, seed += 2);
        }
        // Truncated: inside the first chunk, just past it, one byte short.
        for (long room : {L / 2, L + 100, n - 1}) {
            if (room <= 0 || room >= n) continue;
            for (int first = 0; first < 2; first++) {
                const bool sender = (rank % 2) == first;
                one(sender, n, room, FLAT, FLAT, POSTED_FIRST, seed += 2);
                if (!quick) one(sender, n, room, FLAT, WIDE, MESSAGE_FIRST, seed += 2);
            }
        }
    }
    for (int round = 0; round < (quick ? 1 : 3); round++) all_at_once(sizes, seed += 100);

    OK(MPI_Barrier(MPI_COMM_WORLD));
    if (rank == 0)
        std::printf("shm_rdma: %zu sizes between %d ranks ok (intra-host length %ld, fragment length %ld)\n",
                    sizes.size(), size, T, L);
    OK(MPI_Finalize());
    return 0;
}
