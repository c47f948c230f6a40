/* A program that is no MPI program: it writes its pid to the file DIR/PID,
 * says "waiting" and sleeps for a minute (what a job of plain programs, or
 * the ranks before MPI_Init, looks like to mpirun). */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: plain_sleeper DIR\n");
        return 2;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s/%d", argv[1], (int)getpid());
    FILE *f = fopen(path, "w");
    if (!f || fprintf(f, "%d\n", (int)getpid()) < 0 || fclose(f) != 0) {
        perror(path);
        return 1;
    }
    printf("waiting\n");
    fflush(stdout);
    sleep(60);
    return 0;
}
