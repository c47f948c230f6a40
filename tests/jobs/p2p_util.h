/* Helpers of the point-to-point job tests: checks that end the job with a
 * non-zero status naming the rank and line, and buffers of patterned bytes. */
#ifndef P2P_UTIL_H
#define P2P_UTIL_H
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int p2p_rank = -1;

#define CHECK(cond)                                                                   \
    do {                                                                              \
        if (!(cond)) {                                                                \
            fprintf(stderr, "rank %d: %s:%d: check failed: %s\n", p2p_rank, __FILE__, \
                    __LINE__, #cond);                                                 \
            fflush(stderr);                                                           \
            exit(1);                                                                  \
        }                                                                             \
    } while (0)

/* A call that must succeed. */
#define OK(call) CHECK((call) == MPI_SUCCESS)

/* The error class of a call made while MPI_ERRORS_RETURN is in force. */
static inline int p2p_class(int rc) {
    int cls = -1;
    if (rc == MPI_SUCCESS) return MPI_SUCCESS;
    MPI_Error_class(rc, &cls);
    return cls;
}

/* A call that must fail with error class cls (or succeed, for MPI_SUCCESS). */
#define EXPECT_CLASS(call, cls)                                                               \
    do {                                                                                      \
        int got_ = p2p_class(call);                                                           \
        if (got_ != (cls)) fprintf(stderr, "%s: class %d, expected %d\n", #call, got_, cls); \
        CHECK(got_ == (cls));                                                                 \
    } while (0)

/* Each rank of the intracommunicator comm sends its right neighbour value
 * and checks that the value its left neighbour sent arrives. */
static inline void p2p_ring(MPI_Comm comm, int tag, int value) {
    int rank, size, got = -1;
    MPI_Status st;
    OK(MPI_Comm_rank(comm, &rank));
    OK(MPI_Comm_size(comm, &size));
    OK(MPI_Sendrecv(&value, 1, MPI_INT, (rank + 1) % size, tag, &got, 1, MPI_INT,
                    (rank + size - 1) % size, tag, comm, &st));
    if (got != value) fprintf(stderr, "rank %d: ring tag %d: got %d, expected %d\n", p2p_rank, tag, got, value);
    CHECK(got == value);
}

/* The message sizes every transfer test walks: empty, one byte, the
 * shared-memory short limit and one past it, a fragmented size and a large
 * one. */
static const long p2p_sizes[] = {0, 1, 1024, 1025, 16 * 1024 + 1, 4L * 1024 * 1024};
#define P2P_NSIZES ((int)(sizeof p2p_sizes / sizeof p2p_sizes[0]))

static inline unsigned char p2p_byte(long i, int seed) { return (unsigned char)((i * 7 + seed * 31 + 1) & 0xff); }

static inline unsigned char *p2p_filled(long n, int seed) {
    unsigned char *b = (unsigned char *)malloc(n > 0 ? (size_t)n : 1);
    CHECK(b != NULL);
    for (long i = 0; i < n; i++) b[i] = p2p_byte(i, seed);
    return b;
}

static inline unsigned char *p2p_blank(long n) {
    unsigned char *b = (unsigned char *)malloc(n > 0 ? (size_t)n : 1);
    CHECK(b != NULL);
    memset(b, 0xee, n > 0 ? (size_t)n : 1);
    return b;
}

static inline int p2p_intact(const unsigned char *b, long n, int seed) {
    for (long i = 0; i < n; i++)
        if (b[i] != p2p_byte(i, seed)) {
            fprintf(stderr, "rank %d: byte %ld of %ld is %d, expected %d\n", p2p_rank, i, n, b[i],
                    p2p_byte(i, seed));
            return 0;
        }
    return 1;
}

static inline void p2p_init(int *argc, char ***argv, int *rank, int *size) {
    OK(MPI_Init(argc, argv));
    OK(MPI_Comm_rank(MPI_COMM_WORLD, rank));
    OK(MPI_Comm_size(MPI_COMM_WORLD, size));
    p2p_rank = *rank;
}

/* Likewise at thread level MPI_THREAD_MULTIPLE, which the job must get. */
static inline void p2p_init_multiple(int *argc, char ***argv, int *rank, int *size) {
    int provided = -1;
    OK(MPI_Init_thread(argc, argv, MPI_THREAD_MULTIPLE, &provided));
    CHECK(provided == MPI_THREAD_MULTIPLE);
    OK(MPI_Comm_rank(MPI_COMM_WORLD, rank));
    OK(MPI_Comm_size(MPI_COMM_WORLD, size));
    p2p_rank = *rank;
}

/* A zero-byte message that tells the peer to go on, made of point-to-point
 * calls only. */
static inline void p2p_signal(int peer, int tag) { OK(MPI_Send(NULL, 0, MPI_BYTE, peer, tag, MPI_COMM_WORLD)); }
static inline void p2p_await(int peer, int tag) {
    OK(MPI_Recv(NULL, 0, MPI_BYTE, peer, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
}

#endif
