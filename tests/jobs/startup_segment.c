/* The control segment after start-up: mpirun backs only its records, so a
 * job that has exchanged nothing yet holds far fewer pages of /dev/shm than
 * the mailbox and fragment areas of its ranks.  Then a broadcast and
 * an allreduce over the shared collective areas check that every rank found
 * its peers' areas.  Prints "rank 0 of N: segment backed K KiB below L KiB,
 * collectives ok". */
#include <mpi.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

/* Bytes of /dev/shm that back this process's mapping of the control
 * segment, or -1 when there is none. */
static long long backed_bytes(void) {
    FILE *f = fopen("/proc/self/maps", "r");
    char line[1024];
    long long bytes = -1;
    while (f && fgets(line, sizeof line, f)) {
        unsigned long lo, hi;
        if (!strstr(line, "_shmkey_") || sscanf(line, "%lx-%lx", &lo, &hi) != 2) continue;
        char path[128];
        snprintf(path, sizeof path, "/proc/self/map_files/%lx-%lx", lo, hi);
        struct stat st;
        if (stat(path, &st) == 0) bytes = (long long)st.st_blocks * 512;
        break;
    }
    if (f) fclose(f);
    return bytes;
}

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    MPI_Barrier(MPI_COMM_WORLD);
    long long backed = rank == 0 ? backed_bytes() : 0;
    MPI_Barrier(MPI_COMM_WORLD);
    /* Half of what start-up used to back whole: for every rank a mailbox
     * (16 slots of 1152 bytes after a 1600-byte head) per peer and 32
     * fragments of 16 KiB. */
    long long limit = (long long)size * ((long long)(size - 1) * (1600 + 16 * 1152) + 32 * 16384) / 2;
    int value = rank == 0 ? 4242 : 0, sum = 0, bad = 0;
    MPI_Bcast(&value, 1, MPI_INT, 0, MPI_COMM_WORLD);
    MPI_Allreduce(&rank, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    if (value != 4242 || sum != size * (size - 1) / 2) bad = 1;
    MPI_Allreduce(MPI_IN_PLACE, &bad, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    if (rank == 0) {
        if (backed < 0) printf("rank 0 of %d: no control segment mapped\n", size);
        else if (backed >= limit) printf("rank 0 of %d: segment backed %lld KiB, not below %lld KiB\n", size, backed / 1024, limit / 1024);
        else if (bad) printf("rank 0 of %d: collectives failed\n", size);
        else printf("rank 0 of %d: segment backed %lld KiB below %lld KiB, collectives ok\n", size, backed / 1024, limit / 1024);
    }
    MPI_Finalize();
    return 0;
}
