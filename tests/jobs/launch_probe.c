/* Runs the launch contract's start-up steps (MPI_PROC, attach and publish,
 * arrival of every rank, the start-up barrier) and misbehaves on request, so
 * that mpirun's supervision can be tested before MPI_Init is built on them.
 *
 *   launch_probe hello               every rank reports its peers' methods
 *   launch_probe hang                arrive, then never make the ready step
 *   launch_probe exit-early K S      rank K exits with status S before arriving
 *   launch_probe kill K SIG          rank K raises SIG after the barrier
 *   launch_probe late K              rank K says "waiting" and never arrives
 *   launch_probe leave K             rank K exits 0 after the barrier, the
 *                                    others wait
 *   launch_probe lines N             every rank writes N lines in pieces, and
 *                                    a last line without its newline
 *   launch_probe stop-guard          rank 0 stops mpirun's clean-up guard
 *                                    (SIGSTOP) and says "guard PID stopped"
 */
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int qvmp_parse_mpi_proc(int *segid, int *fl_over);
void qvmp_attach_commd(int shmid, int index);
int qvmp_startup_barrier(int (*poll)(void));
int qvmp_launch_method_of(int rank);
int qvmp_launch_flags_of(int rank);
extern int qvmp_myrank;

static int my_rank(void)
{
    const char *p = getenv("MPI_PROC");
    const char *c = p ? strchr(p, ',') : NULL;
    return c ? atoi(c + 1) : -1;
}

/* mpirun's clean-up guard: the one child of mpirun that runs mpirun's own
 * program (the ranks run theirs).  Its pid, or 0 unless there is one. */
static int find_guard(void)
{
    char path[64], exe[4096], own[4096];
    int mpirun = (int)getppid(), guard = 0, found = 0;
    snprintf(path, sizeof path, "/proc/%d/exe", mpirun);
    ssize_t n = readlink(path, own, sizeof own - 1);
    if (n <= 0) return 0;
    own[n] = 0;
    DIR *d = opendir("/proc");
    if (!d) return 0;
    for (struct dirent *e; (e = readdir(d));) {
        int pid = atoi(e->d_name), ppid = 0;
        if (pid <= 0) continue;
        snprintf(path, sizeof path, "/proc/%d/stat", pid);
        FILE *f = fopen(path, "r");
        if (!f) continue;
        /* pid (comm) state ppid: comm is mpirun's or a rank's name, no ')' */
        if (fscanf(f, "%*d (%*[^)]) %*c %d", &ppid) != 1) ppid = 0;
        fclose(f);
        if (ppid != mpirun) continue;
        snprintf(path, sizeof path, "/proc/%d/exe", pid);
        n = readlink(path, exe, sizeof exe - 1);
        if (n <= 0) continue;
        exe[n] = 0;
        if (!strcmp(exe, own)) {
            guard = pid;
            found++;
        }
    }
    closedir(d);
    return found == 1 ? guard : 0;
}

static void start(int *np)
{
    int segid = 0, over = 0;
    if (qvmp_parse_mpi_proc(&segid, &over) != 0) {
        fprintf(stderr, "Cannot set mpirun startup protocol\n");
        exit(1);
    }
    qvmp_attach_commd(segid, 0);
    for (*np = 0; qvmp_launch_method_of(*np) >= 0; (*np)++) {}
}

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "hello";
    int np = 0;
    if (!strcmp(mode, "exit-early") && argc > 3 && my_rank() == atoi(argv[2]))
        return atoi(argv[3]);

    if (!strcmp(mode, "late") && argc > 2 && my_rank() == atoi(argv[2])) {
        printf("rank %d waiting\n", my_rank());
        fflush(stdout);
        sleep(120);
        return 0;
    }
    start(&np);
    if (!strcmp(mode, "hang")) {
        sleep(120);
        return 0;
    }
    qvmp_startup_barrier(NULL);
    if (!strcmp(mode, "kill") && argc > 3) {
        if (qvmp_myrank == atoi(argv[2])) raise(atoi(argv[3]));
        printf("rank %d waiting\n", qvmp_myrank);
        fflush(stdout);
        sleep(120);
        return 0;
    }
    if (!strcmp(mode, "leave") && argc > 2) {
        if (qvmp_myrank == atoi(argv[2])) return 0;
        sleep(120);
        return 0;
    }
    if (!strcmp(mode, "stop-guard")) {
        if (qvmp_myrank != 0) return 0;
        int guard = find_guard();
        if (guard <= 0 || kill(guard, SIGSTOP) != 0) {
            printf("rank 0: no guard found\n");
            return 1;
        }
        printf("guard %d stopped\n", guard);
        return 0;
    }
    if (!strcmp(mode, "lines") && argc > 2) {
        /* Each piece is a write of its own, so that pieces of two ranks
         * would interleave if mpirun passed them on as they come. */
        char text[64];
        for (int i = 0; i < atoi(argv[2]); i++) {
            int len = snprintf(text, sizeof text, "rank %d line %d: ", qvmp_myrank, i);
            if (write(STDOUT_FILENO, text, (size_t)len) < 0 || write(STDOUT_FILENO, "No ", 3) < 0)
                return 1;
            usleep(200);
            if (write(STDOUT_FILENO, "Errors", 6) < 0 || write(STDOUT_FILENO, "\n", 1) < 0) return 1;
        }
        int len = snprintf(text, sizeof text, "tail %d", qvmp_myrank);
        return write(STDOUT_FILENO, text, (size_t)len) < 0;
    }
    char line[512];
    int n = snprintf(line, sizeof line, "rank %d of %d: methods", qvmp_myrank, np);
    for (int i = 0; i < np && n < (int)sizeof line - 8; i++)
        n += snprintf(line + n, sizeof line - (size_t)n, " %d", qvmp_launch_method_of(i));
    const char *proc = getenv("MPI_PROC");
    /* the placement mpirun gave: 0 a processor each, 1 oversubscribed, 2 a
     * processor each and nothing passing through mpirun */
    printf("%s; placement %c\n", line, proc ? proc[strlen(proc) - 1] : '?');
    return 0;
}
