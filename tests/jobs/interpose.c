/* A program that defines functions named like helpers the library once
 * exported.  The library must keep calling its own: the job passes a large
 * and a small message around the ring of all ranks and checks them. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>

static void replaced(const char *name)
{
    fprintf(stderr, "the library called the program's %s\n", name);
    exit(99);
}

void attach_commd(int shmid, int index) { (void)shmid; (void)index; replaced("attach_commd"); }
void attach_noded(void) { replaced("attach_noded"); }
int connect_sockprocs(void) { replaced("connect_sockprocs"); return -1; }
int init_shm_mailboxes(void) { replaced("init_shm_mailboxes"); return -1; }
int send_multi(void) { replaced("send_multi"); return -1; }
int recv_multi(void) { replaced("recv_multi"); return -1; }
long sockread_raw(void) { replaced("sockread_raw"); return -1; }
int validate_image(void) { replaced("validate_image"); return -1; }
int send_p2p(void) { replaced("send_p2p"); return -1; }
int frag_release(void) { replaced("frag_release"); return -1; }

#define BIG 100000

int main(int argc, char **argv)
{
    int rank, size, bad = 0;
    static int buf[BIG];
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    int next = (rank + 1) % size, prev = (rank + size - 1) % size;
    for (int round = 0; round < 2; round++) {
        int n = round == 0 ? BIG : 1;
        if (rank == 0) {
            for (int i = 0; i < n; i++) buf[i] = i;
            MPI_Send(buf, n, MPI_INT, next, round, MPI_COMM_WORLD);
            MPI_Recv(buf, n, MPI_INT, prev, round, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        } else {
            MPI_Recv(buf, n, MPI_INT, prev, round, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            MPI_Send(buf, n, MPI_INT, next, round, MPI_COMM_WORLD);
        }
        for (int i = 0; i < n; i++)
            if (buf[i] != i) bad++;
    }
    printf("rank %d of %d: interpose %s\n", rank, size, bad ? "WRONG" : "ok");
    MPI_Finalize();
    return bad ? 1 : 0;
}
