/* How long one cache line takes to cross between two cores: two threads,
 * pinned to the given cores, hand a counter back and forth.
 *
 *   lineprobe CORE_A CORE_B [HANDOFFS]
 *
 * On a virtual machine the figure changes as the hypervisor moves the
 * virtual processors (about 110 ns between cores that share a cache, 250 to
 * 900 ns between cores that do not), and with it every figure of a copy
 * that crosses the two cores: bench/compare.sh -p prints it before each
 * round.  Not an MPI program. */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static _Alignas(64) atomic_long word;
static long handoffs = 200000;

static int pin(int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

static void *answer(void *arg) {
    (void)arg;
    for (long i = 0; i < handoffs; i++) {
        while (atomic_load_explicit(&word, memory_order_acquire) != 2 * i + 1) {}
        atomic_store_explicit(&word, 2 * i + 2, memory_order_release);
    }
    return NULL;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s CORE_A CORE_B [HANDOFFS]\n", argv[0]);
        return 2;
    }
    int a = atoi(argv[1]), b = atoi(argv[2]);
    if (argc > 3) handoffs = atol(argv[3]);
    if (handoffs < 1 || pin(a) != 0) {
        fprintf(stderr, "%s: cannot run on core %d\n", argv[0], a);
        return 1;
    }
    /* The answering thread starts on its core or not at all. */
    pthread_attr_t attr;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(b, &set);
    pthread_attr_init(&attr);
    pthread_attr_setaffinity_np(&attr, sizeof set, &set);
    pthread_t t;
    if (pthread_create(&t, &attr, answer, NULL) != 0) {
        fprintf(stderr, "%s: cannot run on core %d\n", argv[0], b);
        return 1;
    }
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (long i = 0; i < handoffs; i++) {
        atomic_store_explicit(&word, 2 * i + 1, memory_order_release);
        while (atomic_load_explicit(&word, memory_order_acquire) != 2 * i + 2) {}
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    pthread_join(t, NULL);
    double ns = (t1.tv_sec - t0.tv_sec) * 1e9 + (t1.tv_nsec - t0.tv_nsec);
    printf("%.0f\n", ns / (2.0 * handoffs));
    return 0;
}
