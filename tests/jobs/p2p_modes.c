/* Every send mode, blocking, nonblocking and persistent, over the table of
 * message sizes, with the contents and the status checked.  Rank 0 sends to
 * rank 1; the receiver varies how it receives.  Other ranks stay idle.  With
 * the argument "unbuffered" the three buffered modes are left out. */
#include "p2p_util.h"

/* The order matters: four blocking modes, then four nonblocking, then four persistent. send_one
   takes everything from SEND_INIT up as persistent, and mode_names is indexed by these values. */
enum { SEND, SSEND, RSEND, BSEND, ISEND, ISSEND, IRSEND, IBSEND, SEND_INIT, SSEND_INIT,
       RSEND_INIT, BSEND_INIT, NMODES };
static const char *mode_names[NMODES] = {"Send", "Ssend", "Rsend", "Bsend", "Isend", "Issend",
                                         "Irsend", "Ibsend", "Send_init", "Ssend_init",
                                         "Rsend_init", "Bsend_init"};
/* Kept apart from the data tags, which are m * 16 + s: the last mode's start at 11 * 16 = 176. */
enum { TAG_READY = 900 };

/* A ready send is erroneous unless its receive is already posted, so these modes need the
   TAG_READY handshake. */
static int ready_mode(int m) { return m == RSEND || m == IRSEND || m == RSEND_INIT; }
static int buffered_mode(int m) { return m == BSEND || m == IBSEND || m == BSEND_INIT; }

/* Sends n bytes to rank 1 and returns only once buf may be reused. Blocking modes return from the
   switch; the others leave a request to be completed below it. */
static void send_one(int mode, const unsigned char *buf, int n, int tag) {
    MPI_Request req = MPI_REQUEST_NULL;
    MPI_Status st;
    switch (mode) {
    case SEND: OK(MPI_Send(buf, n, MPI_BYTE, 1, tag, MPI_COMM_WORLD)); return;
    case SSEND: OK(MPI_Ssend(buf, n, MPI_BYTE, 1, tag, MPI_COMM_WORLD)); return;
    case RSEND: OK(MPI_Rsend(buf, n, MPI_BYTE, 1, tag, MPI_COMM_WORLD)); return;
    case BSEND: OK(MPI_Bsend(buf, n, MPI_BYTE, 1, tag, MPI_COMM_WORLD)); return;
    case ISEND: OK(MPI_Isend(buf, n, MPI_BYTE, 1, tag, MPI_COMM_WORLD, &req)); break;
    case ISSEND: OK(MPI_Issend(buf, n, MPI_BYTE, 1, tag, MPI_COMM_WORLD, &req)); break;
    case IRSEND: OK(MPI_Irsend(buf, n, MPI_BYTE, 1, tag, MPI_COMM_WORLD, &req)); break;
    case IBSEND: OK(MPI_Ibsend(buf, n, MPI_BYTE, 1, tag, MPI_COMM_WORLD, &req)); break;
    case SEND_INIT: OK(MPI_Send_init(buf, n, MPI_BYTE, 1, tag, MPI_COMM_WORLD, &req)); break;
    case SSEND_INIT: OK(MPI_Ssend_init(buf, n, MPI_BYTE, 1, tag, MPI_COMM_WORLD, &req)); break;
    case RSEND_INIT: OK(MPI_Rsend_init(buf, n, MPI_BYTE, 1, tag, MPI_COMM_WORLD, &req)); break;
    case BSEND_INIT: OK(MPI_Bsend_init(buf, n, MPI_BYTE, 1, tag, MPI_COMM_WORLD, &req)); break;
    }
    /* A persistent request does nothing until it is started, and the wait only makes it inactive;
       the explicit free is what sets the handle to MPI_REQUEST_NULL. */
    if (mode >= SEND_INIT) {
        OK(MPI_Start(&req));
        OK(MPI_Wait(&req, &st));
        CHECK(req != MPI_REQUEST_NULL); /* persistent: the handle stays */
        OK(MPI_Request_free(&req));
    } else {
        OK(MPI_Wait(&req, &st));
    }
    CHECK(req == MPI_REQUEST_NULL);
}

/* how picks the receive: 1 is Irecv, 2 a persistent receive, anything else a blocking Recv. ready
   overrides it. */
static void recv_one(int how, unsigned char *buf, int n, int tag, int ready) {
    MPI_Request req = MPI_REQUEST_NULL;
    MPI_Status st;
    int count = -1;
    /* Junk in the status first, so that a field the library fails to set does not pass the checks
       below by luck. */
    memset(&st, 0x5a, sizeof st);
    if (ready || how == 1) {
        /* Post, signal, wait, in this order: a signal before the posting could let the ready send
           arrive too early, and one after the wait would leave both ranks waiting. */
        OK(MPI_Irecv(buf, n, MPI_BYTE, 0, tag, MPI_COMM_WORLD, &req));
        if (ready) p2p_signal(0, TAG_READY);
        OK(MPI_Wait(&req, &st));
        CHECK(req == MPI_REQUEST_NULL);
    } else if (how == 2) {
        OK(MPI_Recv_init(buf, n, MPI_BYTE, 0, tag, MPI_COMM_WORLD, &req));
        OK(MPI_Start(&req));
        OK(MPI_Wait(&req, &st));
        OK(MPI_Request_free(&req));
    } else {
        OK(MPI_Recv(buf, n, MPI_BYTE, 0, tag, MPI_COMM_WORLD, &st));
    }
    CHECK(st.MPI_SOURCE == 0);
    CHECK(st.MPI_TAG == tag);
    CHECK(st.st_cancelled == 0);
    OK(MPI_Get_count(&st, MPI_BYTE, &count));
    CHECK(count == n);
}

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(size >= 2);
    int buffered = !(argc > 1 && strcmp(argv[1], "unbuffered") == 0);
    /* Room for every buffered message of the three buffered modes at once:
     * a buffered message may still be leaving when the next one starts. */
    long total = 0;
    for (int s = 0; s < P2P_NSIZES; s++) total += 3 * (p2p_sizes[s] + MPI_BSEND_OVERHEAD);
    void *attached = NULL;
    if (rank == 0 && buffered) {
        attached = malloc((size_t)total);
        OK(MPI_Buffer_attach(attached, (int)total));
    }
    /* Both ranks walk the same loops and derive tag, seed and kind of receive on their own. Mode 5
       (ISSEND) with size index 2 gives tag 82, seed 7 and receive kind 7 % 3 = 1, an Irecv. */
    for (int m = 0; m < NMODES; m++) {
        if (buffered_mode(m) && !buffered) continue;
        for (int s = 0; s < P2P_NSIZES; s++) {
            int n = (int)p2p_sizes[s];
            int tag = m * 16 + s;
            int seed = m + s;
            if (rank == 0) {
                unsigned char *buf = p2p_filled(n, seed);
                if (ready_mode(m)) p2p_await(1, TAG_READY);
                send_one(m, buf, n, tag);
                free(buf);
            } else if (rank == 1) {
                unsigned char *buf = p2p_blank(n);
                recv_one((m + s) % 3, buf, n, tag, ready_mode(m));
                if (!p2p_intact(buf, n, seed)) {
                    fprintf(stderr, "mode %s size %d\n", mode_names[m], n);
                    CHECK(0);
                }
                free(buf);
            }
        }
    }
    if (rank == 0 && buffered) {
        void *addr = NULL;
        int asize = 0;
        /* Detaching waits until the buffered messages have left, so the memory may be freed only
           after it. */
        OK(MPI_Buffer_detach(&addr, &asize));
        CHECK(addr == attached);
        CHECK(asize == (int)total);
        free(attached);
    }
    OK(MPI_Finalize());
    return 0;
}
