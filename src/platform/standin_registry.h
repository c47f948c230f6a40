// The shared registry of a stand-in device library: one named shared-memory
// segment that every process of the fabric maps.  The first process creates
// and sizes it and sets it up under a process-shared robust mutex; the others
// wait until it is sized and then until its set-up is published.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Maps the segment name of size bytes: the mapping, or null.  *creator tells
// whether this process made it (and must set it up).
inline void *standin_map(const char *name, size_t size, bool *creator) {
    *creator = false;
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        *creator = true;
        if (ftruncate(fd, off_t(size)) != 0) {
            close(fd);
            shm_unlink(name);
            return nullptr;
        }
    } else {
        if (errno != EEXIST) return nullptr;
        fd = shm_open(name, O_RDWR, 0);
        if (fd < 0) return nullptr;
        // The creator sizes the segment right after creating it.
        for (int i = 0; i < 100000; i++) {
            struct stat st;
            if (fstat(fd, &st) == 0 && size_t(st.st_size) >= size) break;
            usleep(100);
        }
    }
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : p;
}

// Sets up the registry's lock: shared between processes, and robust so that a
// holder that dies does not stop the others.
inline void standin_robust_mutex(pthread_mutex_t *m) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
}

// Waits (about 10 s at most) until the creator publishes want in *magic.
inline bool standin_wait_magic(const uint32_t *magic, uint32_t want) {
    for (int i = 0; __atomic_load_n(magic, __ATOMIC_ACQUIRE) != want; i++) {
        if (i >= 100000) return false;
        usleep(100);
    }
    return true;
}
