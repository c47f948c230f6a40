/* Sends and wildcard receives finished together.  Every rank sends the same
 * number of messages to every other rank on three tags (MPI_Isend and
 * MPI_Issend, every sixteenth message long) while it keeps a window of
 * receives with MPI_ANY_SOURCE and MPI_ANY_TAG posted, all in one array of
 * requests that it finishes with MPI_Waitany, MPI_Waitsome, MPI_Testsome and
 * MPI_Testany in turn, reusing each slot as it is finished.  Each message
 * names its sender, tag, place in its sender's run of that tag and length:
 * every message must arrive once and whole, and the messages of one sender
 * and tag must have matched receives in the order they were posted.  Many
 * ranks on few processors leave each completion call with others' messages
 * half arrived, a synchronous send waiting for its match, and a receive
 * slot reposted while the array's other requests are in flight.
 *
 *   p2p_wildmix [rounds [long]]   (long: the ints of a long message, 20000) */
#include "p2p_util.h"

enum { NMSG = 200, TAGS = 3, RWIN = 8, SWIN = 8, SLOTS = RWIN + SWIN, HEAD = 4 };
enum { FREE, RECV, SEND };

static int rank, size;

static int payload(int src, int tag, int seq, int j) { return src * 1000000 + tag * 10000 + seq + j; }

/* Finishes some of the requests in one of four ways; their slots in idx. */
static int finish_some(int turn, MPI_Request *req, int *idx, MPI_Status *st) {
    int n = 0, one = MPI_UNDEFINED, flag = 0;
    switch (turn % 4) {
    case 0:
        OK(MPI_Waitany(SLOTS, req, &one, st));
        if (one != MPI_UNDEFINED) idx[n++] = one;
        break;
    case 1:
        OK(MPI_Waitsome(SLOTS, req, &n, idx, st));
        break;
    case 2:
        OK(MPI_Testsome(SLOTS, req, &n, idx, st));
        break;
    default:
        OK(MPI_Testany(SLOTS, req, &one, &flag, st));
        if (flag && one != MPI_UNDEFINED) idx[n++] = one;
        break;
    }
    return n == MPI_UNDEFINED ? 0 : n;
}

static void round_of(long longlen) {
    int maxlen = longlen > HEAD ? (int)longlen : HEAD;
    int total = NMSG * (size - 1);
    /* postof[(src * TAGS + tag) * NMSG + seq]: the place among this rank's
     * receives of the receive that took that message, -1 before it came. */
    int *postof = malloc((size_t)size * TAGS * NMSG * sizeof(int));
    int *count = calloc((size_t)size * TAGS, sizeof(int));
    int *buf = malloc((size_t)SLOTS * maxlen * sizeof(int));
    CHECK(postof && count && buf);
    for (long z = 0; z < (long)size * TAGS * NMSG; z++) postof[z] = -1;
    MPI_Request req[SLOTS];
    int kind[SLOTS], postno[SLOTS];
    for (int i = 0; i < SLOTS; i++) req[i] = MPI_REQUEST_NULL, kind[i] = FREE;
    int got = 0, sent = 0, posted = 0, next_send = 0, turn = 0;
    while (got < total || sent < total) {
        for (int i = 0; i < SLOTS; i++) {
            int *b = buf + (size_t)i * maxlen;
            if (kind[i] != FREE) continue;
            if (i < RWIN && posted < total) {
                OK(MPI_Irecv(b, maxlen, MPI_INT, MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &req[i]));
                kind[i] = RECV;
                postno[i] = posted++;
            } else if (i >= RWIN && next_send < total) {
                /* Message k goes to the k-th other rank in turn; each
                 * destination's run walks the tags. */
                int k = next_send++;
                int dest = (rank + 1 + k % (size - 1)) % size, nth = k / (size - 1);
                int tag = nth % TAGS, seq = nth / TAGS;
                int len = (longlen > HEAD && nth % 16 == 5) ? (int)longlen : HEAD;
                b[0] = rank, b[1] = tag, b[2] = seq, b[3] = len;
                for (int j = HEAD; j < len; j++) b[j] = payload(rank, tag, seq, j);
                if (k % 3 == 1)
                    OK(MPI_Issend(b, len, MPI_INT, dest, tag, MPI_COMM_WORLD, &req[i]));
                else
                    OK(MPI_Isend(b, len, MPI_INT, dest, tag, MPI_COMM_WORLD, &req[i]));
                kind[i] = SEND;
            }
        }
        int idx[SLOTS];
        MPI_Status st[SLOTS];
        int n = finish_some(turn++, req, idx, st);
        for (int q = 0; q < n; q++) {
            int i = idx[q];
            CHECK(i >= 0 && i < SLOTS && kind[i] != FREE && req[i] == MPI_REQUEST_NULL);
            if (kind[i] == RECV) {
                const int *b = buf + (size_t)i * maxlen;
                int src = st[q].MPI_SOURCE, tag = st[q].MPI_TAG, cnt = -1;
                OK(MPI_Get_count(&st[q], MPI_INT, &cnt));
                CHECK(src >= 0 && src < size && src != rank && tag >= 0 && tag < TAGS);
                CHECK(b[0] == src && b[1] == tag && b[2] >= 0 && b[2] < NMSG && b[3] == cnt);
                int *at = &postof[(src * TAGS + tag) * NMSG + b[2]];
                CHECK(*at == -1);
                *at = postno[i];
                for (int j = HEAD; j < cnt; j++) CHECK(b[j] == payload(src, tag, b[2], j));
                count[src * TAGS + tag]++;
                got++;
            } else {
                sent++;
            }
            kind[i] = FREE;
        }
    }
    /* Each run arrived whole, matched in the order its receives were posted
     * (a later receive may finish first; it may not match first). */
    for (int s = 0; s < size; s++)
        for (int t = 0; t < TAGS && s != rank; t++) {
            const int *run = &postof[(s * TAGS + t) * NMSG];
            CHECK(count[s * TAGS + t] == (NMSG - t + TAGS - 1) / TAGS);
            for (int q = 0; q < count[s * TAGS + t]; q++) CHECK(run[q] >= 0 && (q == 0 || run[q] > run[q - 1]));
        }
    free(postof);
    free(count);
    free(buf);
}

int main(int argc, char **argv) {
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(size >= 2);
    int rounds = argc > 1 ? atoi(argv[1]) : 2;
    long longlen = argc > 2 ? atol(argv[2]) : 20000;
    for (int r = 0; r < rounds; r++) {
        round_of(longlen);
        /* A round's wildcard receives must not take the next round's messages. */
        OK(MPI_Barrier(MPI_COMM_WORLD));
    }
    if (rank == 0) printf("p2p_wildmix: %d rounds ok\n", rounds);
    OK(MPI_Finalize());
    return 0;
}
