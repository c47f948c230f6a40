/* Wildcard source and tag.  Every rank but 0 sends a run of messages of
 * several sizes with tags that name the sender and the message; rank 0
 * receives them with MPI_ANY_SOURCE and MPI_ANY_TAG and checks that the status
 * names what arrived, that the contents belong to it, and that each sender's
 * messages arrive in the order they were sent.  Then a directed source with
 * MPI_ANY_TAG and MPI_ANY_SOURCE with a given tag. */
#include "p2p_util.h"

#define PER_SENDER 40
#define MAXLEN (16 * 1024 + 1)

static int msg_len(int k) {
    static const int lens[] = {0, 1, 1024, 1025, MAXLEN, 7};
    return lens[k % 6];
}

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(size >= 2);
    unsigned char *buf = p2p_blank(MAXLEN);
    if (rank != 0) {
        for (int k = 0; k < PER_SENDER; k++) {
            unsigned char *data = p2p_filled(msg_len(k), rank * 1000 + k);
            OK(MPI_Send(data, msg_len(k), MPI_BYTE, 0, rank * 100 + k, MPI_COMM_WORLD));
            free(data);
        }
        /* Second round, once rank 0 has taken the first (its wildcard receives
         * would take these too): tags 7 and 8, received by source with any
         * tag, and by tag with any source. */
        p2p_await(0, 999);
        int v = rank;
        OK(MPI_Send(&v, 1, MPI_INT, 0, 7, MPI_COMM_WORLD));
        v = -rank;
        OK(MPI_Send(&v, 1, MPI_INT, 0, 8, MPI_COMM_WORLD));
    } else {
        int next[64] = {0};
        CHECK(size <= 64);
        for (int i = 0; i < (size - 1) * PER_SENDER; i++) {
            MPI_Status st;
            int count = -1;
            OK(MPI_Recv(buf, MAXLEN, MPI_BYTE, MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &st));
            int src = st.MPI_SOURCE;
            CHECK(src >= 1 && src < size);
            int k = st.MPI_TAG - src * 100;
            CHECK(k == next[src]); /* per-sender order */
            next[src]++;
            OK(MPI_Get_count(&st, MPI_BYTE, &count));
            CHECK(count == msg_len(k));
            CHECK(p2p_intact(buf, count, src * 1000 + k));
        }
        for (int src = 1; src < size; src++) CHECK(next[src] == PER_SENDER);
        for (int src = 1; src < size; src++) p2p_signal(src, 999);
        /* Any tag from each source in turn: the tag-7 message comes first. */
        for (int src = size - 1; src >= 1; src--) {
            MPI_Status st;
            int v = 0;
            OK(MPI_Recv(&v, 1, MPI_INT, src, MPI_ANY_TAG, MPI_COMM_WORLD, &st));
            CHECK(st.MPI_SOURCE == src && st.MPI_TAG == 7 && v == src);
        }
        /* The tag-8 messages from whichever source. */
        int seen = 0;
        for (int i = 1; i < size; i++) {
            MPI_Status st;
            int v = 0;
            OK(MPI_Recv(&v, 1, MPI_INT, MPI_ANY_SOURCE, 8, MPI_COMM_WORLD, &st));
            CHECK(st.MPI_TAG == 8 && v == -st.MPI_SOURCE);
            CHECK(!(seen & (1 << st.MPI_SOURCE)));
            seen |= 1 << st.MPI_SOURCE;
        }
    }
    free(buf);
    OK(MPI_Finalize());
    return 0;
}
