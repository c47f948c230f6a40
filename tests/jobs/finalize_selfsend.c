/* A nonblocking send to itself that nobody receives, left to MPI_Finalize:
 * such a program is erroneous, yet finalize must end, with a warning for the
 * message left over.  Arguments: the message size in bytes, and "freed" (the
 * request is freed at once) or "kept" (the request is never completed). */
#include "p2p_util.h"

int main(int argc, char **argv) {
    int rank = -1, size = 0;
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(argc == 3);
    const long bytes = atol(argv[1]);
    const int freed = strcmp(argv[2], "freed") == 0;
    CHECK(bytes > 0 && (freed || strcmp(argv[2], "kept") == 0));
    unsigned char *data = p2p_filled(bytes, rank);
    MPI_Request req = MPI_REQUEST_NULL;
    OK(MPI_Isend(data, (int)bytes, MPI_BYTE, rank, 5, MPI_COMM_WORLD, &req));
    if (freed) OK(MPI_Request_free(&req));
    /* every rank has started its send before any finalizes */
    OK(MPI_Barrier(MPI_COMM_WORLD));
    OK(MPI_Finalize());
    printf("rank %d: finalize_selfsend %ld %s: ok\n", rank, bytes, argv[2]);
    free(data);
    return 0;
}
