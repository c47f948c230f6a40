/* Buffered sends and the attached buffer: empty messages need no buffer; a
 * message with no buffer or no room fails with MPI_ERR_BUFFER and leaves no
 * request; a large message in flight holds its block until it has left; the
 * detach waits for it and returns the address and size attached; a run of
 * small messages fills the buffer and drains. */
#include "p2p_util.h"

#define BIG (4L * 1024 * 1024)
#define SMALL 100
#define NSMALL 50
enum { GO = 1000 };

static void sender(void) {
    int bytes = 0;
    void *addr = NULL;
    MPI_Request r = (MPI_Request)(void *)&r;
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));

    /* Nothing attached. */
    OK(MPI_Bsend(NULL, 0, MPI_BYTE, 1, 1, MPI_COMM_WORLD));
    OK(MPI_Ibsend(NULL, 0, MPI_BYTE, 1, 2, MPI_COMM_WORLD, &r));
    OK(MPI_Wait(&r, MPI_STATUS_IGNORE));
    char c = 'x';
    CHECK(p2p_class(MPI_Bsend(&c, 1, MPI_BYTE, 1, 3, MPI_COMM_WORLD)) == MPI_ERR_BUFFER);
    r = (MPI_Request)(void *)&r;
    CHECK(p2p_class(MPI_Ibsend(&c, 1, MPI_BYTE, 1, 3, MPI_COMM_WORLD, &r)) == MPI_ERR_BUFFER);
    CHECK(r == MPI_REQUEST_NULL);
    CHECK(p2p_class(MPI_Buffer_detach(&addr, &bytes)) == MPI_ERR_BUFFER);
    /* Send and Ssend and the buffered send to MPI_PROC_NULL touch nothing. */
    OK(MPI_Bsend(&c, 1, MPI_BYTE, MPI_PROC_NULL, 3, MPI_COMM_WORLD));

    /* A large message fills the buffer while the receiver waits. */
    int attach_size = (int)(BIG + MPI_BSEND_OVERHEAD);
    void *space = malloc((size_t)attach_size);
    unsigned char *data = p2p_filled(BIG, 10);
    OK(MPI_Buffer_attach(space, attach_size));
    CHECK(p2p_class(MPI_Buffer_attach(space, attach_size)) == MPI_ERR_BUFFER);
    OK(MPI_Bsend(data, (int)BIG, MPI_BYTE, 1, 10, MPI_COMM_WORLD));
    memset(data, 0, BIG); /* the copy in the buffer is what travels */
    CHECK(p2p_class(MPI_Bsend(&c, 1, MPI_BYTE, 1, 3, MPI_COMM_WORLD)) == MPI_ERR_BUFFER);
    p2p_signal(1, GO);
    OK(MPI_Buffer_detach(&addr, &bytes));
    CHECK(addr == space && bytes == attach_size);

    /* Detach while the message is still leaving: it waits. */
    free(data);
    data = p2p_filled(BIG, 11);
    OK(MPI_Buffer_attach(space, attach_size));
    OK(MPI_Bsend(data, (int)BIG, MPI_BYTE, 1, 11, MPI_COMM_WORLD));
    OK(MPI_Buffer_detach(&addr, &bytes));
    CHECK(addr == space && bytes == attach_size);

    /* A run of small messages, each fitting whatever is still in flight. */
    attach_size = NSMALL * (SMALL + MPI_BSEND_OVERHEAD);
    OK(MPI_Buffer_attach(space, attach_size));
    for (int k = 0; k < NSMALL; k++) {
        unsigned char *m = p2p_filled(SMALL, 100 + k);
        OK(MPI_Bsend(m, SMALL, MPI_BYTE, 1, 20, MPI_COMM_WORLD));
        free(m); /* the buffered send has copied it */
    }
    OK(MPI_Buffer_detach(&addr, &bytes));
    CHECK(addr == space && bytes == attach_size);
    free(space);
    free(data);
}

static void receiver(void) {
    MPI_Status st;
    int count = -1;
    OK(MPI_Recv(NULL, 0, MPI_BYTE, 0, 1, MPI_COMM_WORLD, &st));
    OK(MPI_Recv(NULL, 0, MPI_BYTE, 0, 2, MPI_COMM_WORLD, &st));
    unsigned char *buf = p2p_blank(BIG);
    p2p_await(0, GO);
    OK(MPI_Recv(buf, (int)BIG, MPI_BYTE, 0, 10, MPI_COMM_WORLD, &st));
    OK(MPI_Get_count(&st, MPI_BYTE, &count));
    CHECK(count == BIG && p2p_intact(buf, BIG, 10));
    OK(MPI_Recv(buf, (int)BIG, MPI_BYTE, 0, 11, MPI_COMM_WORLD, &st));
    CHECK(p2p_intact(buf, BIG, 11));
    for (int k = 0; k < NSMALL; k++) {
        OK(MPI_Recv(buf, SMALL, MPI_BYTE, 0, 20, MPI_COMM_WORLD, &st));
        CHECK(p2p_intact(buf, SMALL, 100 + k));
    }
    /* nothing else was sent: the failed sends left no message behind */
    int flag = -1;
    OK(MPI_Iprobe(0, 3, MPI_COMM_WORLD, &flag, MPI_STATUS_IGNORE));
    CHECK(flag == 0);
    free(buf);
}

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(size >= 2);
    if (rank == 0) sender();
    if (rank == 1) receiver();
    OK(MPI_Finalize());
    return 0;
}
