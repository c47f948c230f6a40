/* A one-way stream of long messages between two cores with no MPI library in
 * it: the state of the host that every library's copy between the two cores
 * meets.
 *
 *   copystream CORE_A CORE_B [BYTES [MILLISECONDS]]
 *
 * Two processes, the sender pinned to CORE_A, the receiver to CORE_B.  Two
 * copies: the sender copies each message into a ring of 32 KiB fragments in
 * shared memory and the receiver copies each fragment out as it fills,
 * pipelined (the road of this library's long messages between ranks on
 * cores of their own).  Single copy: the receiver reads the sender's whole
 * buffer with one process_vm_readv per message (the other road).  Each
 * stream runs for MILLISECONDS (200 by default) after a warm-up of a tenth
 * of that; BYTES is the message's length (64 KiB by default).  Prints one
 * line: "two-copies GB/s single-copy GB/s".  Not an MPI program. */
#define _GNU_SOURCE
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define FRAG 32768
#define NFRAG 16

struct ring {
    _Alignas(64) atomic_long sent;      /* fragments the sender has filled */
    _Alignas(64) atomic_long taken;     /* fragments the receiver has emptied */
    _Alignas(64) atomic_long posted;    /* single copy: messages ready */
    _Alignas(64) atomic_long read;      /* single copy: messages read */
    _Alignas(64) atomic_int stop;
    _Alignas(64) char frag[NFRAG][FRAG];
};

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

static void pin(int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        perror("sched_setaffinity");
        exit(2);
    }
}

/* One stream; returns the receiver's GB/s (the parent receives). */
static double stream(struct ring *r, int a, int b, long bytes, double secs, int single, char *sbuf, char *rbuf) {
    atomic_store(&r->sent, 0);
    atomic_store(&r->taken, 0);
    atomic_store(&r->posted, 0);
    atomic_store(&r->read, 0);
    atomic_store(&r->stop, 0);
    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        exit(2);
    }
    if (child == 0) { /* the sender */
        pin(a);
        long f = 0, m = 0;
        while (!atomic_load_explicit(&r->stop, memory_order_relaxed)) {
            if (single) {
                atomic_store_explicit(&r->posted, ++m, memory_order_release);
                while (atomic_load_explicit(&r->read, memory_order_acquire) < m)
                    if (atomic_load_explicit(&r->stop, memory_order_relaxed)) _exit(0);
                continue;
            }
            for (long off = 0; off < bytes; off += FRAG, f++) {
                long n = bytes - off < FRAG ? bytes - off : FRAG;
                while (f - atomic_load_explicit(&r->taken, memory_order_acquire) >= NFRAG)
                    if (atomic_load_explicit(&r->stop, memory_order_relaxed)) _exit(0);
                memcpy(r->frag[f % NFRAG], sbuf + off, n);
                atomic_store_explicit(&r->sent, f + 1, memory_order_release);
            }
        }
        _exit(0);
    }
    pin(b);
    long f = 0, m = 0, msgs = 0;
    double t0 = 0, end = now() + secs * 1.1, start = now() + secs * 0.1;
    for (;;) {
        double t = now();
        if (t0 == 0 && t >= start) {
            t0 = t;
            msgs = 0;
        }
        if (t >= end) break;
        if (single) {
            while (atomic_load_explicit(&r->posted, memory_order_acquire) <= m) {}
            struct iovec l = {rbuf, (size_t)bytes}, rem = {sbuf, (size_t)bytes};
            if (process_vm_readv(child, &l, 1, &rem, 1, 0) != bytes) {
                perror("process_vm_readv");
                atomic_store(&r->stop, 1);
                waitpid(child, NULL, 0);
                return 0;
            }
            atomic_store_explicit(&r->read, ++m, memory_order_release);
        } else {
            for (long off = 0; off < bytes; off += FRAG, f++) {
                long n = bytes - off < FRAG ? bytes - off : FRAG;
                while (atomic_load_explicit(&r->sent, memory_order_acquire) <= f) {}
                memcpy(rbuf + off, r->frag[f % NFRAG], n);
                atomic_store_explicit(&r->taken, f + 1, memory_order_release);
            }
        }
        msgs++;
    }
    double dt = now() - t0;
    atomic_store(&r->stop, 1);
    waitpid(child, NULL, 0);
    return msgs * (double)bytes / dt / 1e9;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: copystream CORE_A CORE_B [BYTES [MILLISECONDS]]\n");
        return 2;
    }
    int a = atoi(argv[1]), b = atoi(argv[2]);
    long bytes = argc > 3 ? atol(argv[3]) : 65536;
    double secs = (argc > 4 ? atof(argv[4]) : 200) / 1000;
    if (bytes <= 0 || secs <= 0) return 2;
    struct ring *r = mmap(NULL, sizeof *r, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    char *sbuf = malloc(bytes), *rbuf = malloc(bytes);
    if (r == MAP_FAILED || !sbuf || !rbuf) return 2;
    memset(r->frag, 1, sizeof r->frag);
    memset(sbuf, 2, bytes);
    memset(rbuf, 3, bytes);
    double two = stream(r, a, b, bytes, secs, 0, sbuf, rbuf);
    double one = stream(r, a, b, bytes, secs, 1, sbuf, rbuf);
    printf("%.2f %.2f\n", two, one);
    return 0;
}
