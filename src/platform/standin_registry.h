// The shared registry of a stand-in device library: one named shared-memory
// segment that every process of the fabric maps.  The first process creates
// and sizes it and sets it up under a process-shared robust mutex; the others
// wait until it is sized and then until its set-up is published.  A segment
// that already exists is joined only when it is this user's own and nobody
// else can open it (another user could otherwise plant one and write into the
// job).  Every process that maps it is listed in it; the last one to leave
// removes the name, so no registry outlives the jobs that use it.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The registry's segment name: `given` (the library's own variable) when it
// is set, with a leading '/' added where it has none, else one per job (the
// job's id) or, with no job, one per process.  `kind` tells the libraries'
// segments apart.  Each library reads its variables itself.
inline std::string standin_fabric_name(const char *given, const char *job, const char *kind) {
    if (given && *given) return given[0] == '/' ? given : std::string("/") + given;
    if (job && *job) return std::string("/") + job + "_shmkey_" + kind;
    return std::string("/") + kind + "_" + std::to_string(getuid()) + "_" + std::to_string(getpid());
}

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
        struct stat own {};
        if (fstat(fd, &own) != 0 || own.st_uid != geteuid() || (own.st_mode & 077) != 0) {
            std::fprintf(stderr,
                         "fabric registry /dev/shm%s refused: it belongs to uid %u with mode %03o, "
                         "not to uid %u with mode 600\n",
                         name, unsigned(own.st_uid), unsigned(own.st_mode & 0777), unsigned(geteuid()));
            close(fd);
            errno = EACCES;
            return nullptr;
        }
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

// The processes that have a registry mapped.  removed is set, under the
// registry's lock, by the process that unlinks the name: one that mapped the
// segment just before must then make a new one rather than join a dead one.
constexpr int STANDIN_NUSERS = 1024;
struct StandinUsers {
    uint32_t removed;
    int32_t pid[STANDIN_NUSERS];
};

inline bool standin_alive(int32_t pid) {
    return pid > 0 && (pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH);
}

// Holds a registry's robust lock for a scope.
struct StandinLock {
    pthread_mutex_t *m;
    explicit StandinLock(pthread_mutex_t *mu) : m(mu) {
        if (pthread_mutex_lock(m) == EOWNERDEAD) pthread_mutex_consistent(m);
    }
    ~StandinLock() { pthread_mutex_unlock(m); }
    StandinLock(const StandinLock &) = delete;
    StandinLock &operator=(const StandinLock &) = delete;
};

// Lists this process as a user.  False when the segment's name is already
// gone (map again) or every slot is held by a live process.
inline bool standin_join(pthread_mutex_t *lock, StandinUsers *u) {
    StandinLock g(lock);
    if (u->removed) return false;
    const int32_t me = int32_t(getpid());
    int free_slot = -1;
    for (int i = 0; i < STANDIN_NUSERS; i++) {
        if (u->pid[i] == me) return true;
        if (free_slot < 0 && !standin_alive(u->pid[i])) free_slot = i;
    }
    if (free_slot < 0) {
        std::fprintf(stderr, "fabric registry full: %d processes use it\n", STANDIN_NUSERS);
        return false;
    }
    u->pid[free_slot] = me;
    return true;
}

// Takes this process off the list; the last live user unlinks the name.
inline void standin_leave(pthread_mutex_t *lock, StandinUsers *u, const char *name) {
    StandinLock g(lock);
    const int32_t me = int32_t(getpid());
    bool others = false;
    for (int i = 0; i < STANDIN_NUSERS; i++) {
        if (u->pid[i] == me) u->pid[i] = 0;
        else if (u->pid[i] != 0 && standin_alive(u->pid[i])) others = true;
    }
    if (others || u->removed) return;
    u->removed = 1;
    shm_unlink(name);
}

// Maps the named registry and joins it: the mapping or null.  set_up runs
// on a registry this process created, before it is published by want in the
// magic word at magic_off.  A registry whose name was removed under us is
// mapped again (a new one).
template <typename R, typename SetUp>
R *standin_open(const char *name, uint32_t want, SetUp set_up) {
    for (int attempt = 0; attempt < 100; attempt++) {
        bool creator = false;
        R *r = static_cast<R *>(standin_map(name, sizeof(R), &creator));
        if (!r) return nullptr;
        if (creator) {
            standin_robust_mutex(&r->lock);
            set_up(r);
            __atomic_store_n(&r->magic, want, __ATOMIC_RELEASE);
        } else if (!standin_wait_magic(&r->magic, want)) {
            munmap(r, sizeof(R));
            return nullptr;
        }
        if (standin_join(&r->lock, &r->users)) return r;
        const bool gone = __atomic_load_n(&r->users.removed, __ATOMIC_ACQUIRE) != 0;
        munmap(r, sizeof(R));
        if (!gone) return nullptr;
    }
    return nullptr;
}
