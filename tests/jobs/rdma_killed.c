/* A peer killed in the middle of a transfer: rank 1 starts sending a message
 * of several long fragments to rank 0, says "waiting", and ends by SIGKILL
 * before the send completes; rank 0 receives with MPI_ERRORS_RETURN.  The
 * job must end with the launcher naming rank 1 and its signal, never hang.
 * Rank 0's receive either fails with an error, which it prints, or completes
 * when the whole message was taken before rank 1 ended; either way rank 0
 * then waits for the launcher to end it, so that the job's end is always the
 * launcher's report of rank 1. */
#include "p2p_util.h"

#include <signal.h>
#include <unistd.h>

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(size >= 2);
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
    const long n = 8L * 1024 * 1024;
    if (rank == 1) {
        unsigned char *data = p2p_filled(n, 1);
        MPI_Request rq;
        OK(MPI_Isend(data, (int)n, MPI_BYTE, 0, 5, MPI_COMM_WORLD, &rq));
        int done = 0;
        OK(MPI_Test(&rq, &done, MPI_STATUS_IGNORE));
        printf("rank 1 waiting\n");
        fflush(stdout);
        raise(SIGKILL);
    } else if (rank == 0) {
        unsigned char *buf = p2p_blank(n);
        int rc = MPI_Recv(buf, (int)n, MPI_BYTE, 1, 5, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        if (rc != MPI_SUCCESS) {
            char text[MPI_MAX_ERROR_STRING];
            int len = 0;
            MPI_Error_string(rc, text, &len);
            printf("rank 0: the receive from the killed rank failed: %s\n", text);
        } else {
            CHECK(p2p_intact(buf, n, 1));
            printf("rank 0: received\n");
        }
        fflush(stdout);
        for (;;) pause();
    }
    /* Nobody gets past here as a whole job: rank 1 is gone. */
    OK(MPI_Finalize());
    return 0;
}
