/* MPI_Probe and MPI_Iprobe: a probe reports source, tag and size of a
 * waiting message without taking it; a receive with what the probe reported
 * gets that message; an MPI_Iprobe with nothing there leaves the status as it
 * was; MPI_PROC_NULL answers at once. */
#include "p2p_util.h"

enum { GO = 1000 };

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(size >= 2);
    MPI_Status st;
    int flag = -1;

    OK(MPI_Iprobe(MPI_PROC_NULL, 3, MPI_COMM_WORLD, &flag, &st));
    CHECK(flag == 1 && st.MPI_SOURCE == MPI_PROC_NULL && st.MPI_TAG == MPI_ANY_TAG);
    CHECK(st.st_count == 0);
    OK(MPI_Probe(MPI_PROC_NULL, 3, MPI_COMM_WORLD, &st));
    CHECK(st.MPI_SOURCE == MPI_PROC_NULL && st.st_count == 0);

    if (rank == 0) {
        memset(&st, 0x3c, sizeof st);
        OK(MPI_Iprobe(1, MPI_ANY_TAG, MPI_COMM_WORLD, &flag, &st));
        CHECK(flag == 0);
        CHECK(st.MPI_SOURCE == 0x3c3c3c3c && st.MPI_TAG == 0x3c3c3c3c); /* untouched */
        p2p_signal(1, GO);
        for (int s = 0; s < P2P_NSIZES; s++) {
            int count = -1, again = -1;
            if (s % 2) {
                OK(MPI_Probe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &st));
            } else {
                do OK(MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &flag, &st));
                while (!flag);
            }
            CHECK(st.MPI_SOURCE == 1 && st.MPI_TAG == 40 + s);
            OK(MPI_Get_count(&st, MPI_BYTE, &count));
            CHECK(count == p2p_sizes[s]);
            /* probing again finds the same message */
            MPI_Status st2;
            OK(MPI_Probe(1, MPI_ANY_TAG, MPI_COMM_WORLD, &st2));
            OK(MPI_Get_count(&st2, MPI_BYTE, &again));
            CHECK(st2.MPI_TAG == st.MPI_TAG && again == count);
            unsigned char *buf = p2p_blank(count);
            OK(MPI_Recv(buf, count, MPI_BYTE, st.MPI_SOURCE, st.MPI_TAG, MPI_COMM_WORLD, &st2));
            CHECK(p2p_intact(buf, count, s));
            free(buf);
        }
    } else if (rank == 1) {
        p2p_await(0, GO);
        for (int s = 0; s < P2P_NSIZES; s++) {
            unsigned char *data = p2p_filled(p2p_sizes[s], s);
            OK(MPI_Send(data, (int)p2p_sizes[s], MPI_BYTE, 0, 40 + s, MPI_COMM_WORLD));
            free(data);
        }
    }
    OK(MPI_Finalize());
    return 0;
}
