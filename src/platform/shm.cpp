// Named shared-memory segments over POSIX shared memory.
//
// A segment is "/<MPI_JOBID>_shmkey_<key>".  The creator makes it with O_EXCL
// (a name already taken moves on to the next key), sizes it and reserves its
// pages, keeps the descriptor in its list and owns the name.  Another process
// of the job maps it by id alone, opening it by name.
#include "qvmp/envreg.h"
#include "qvmp/errors.h"
#include "qvmp/platform.h"
#include "qvmp/shm.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Segment {
    Segment *next;
    int fd;           // -1 once qvmp_shmdt closed it
    std::string name; // empty: a segment only this process knows
    int key;
    int id;
    size_t size;
    pid_t creator;
    bool removed; // name unlinked
};

std::mutex seg_mu;
Segment *segments = nullptr; // newest first, never shrunk
unsigned key_counter = 1;

constexpr int MAX_NAME_TRIES = 65536;

enum class Naming { OK, NO_JOBID, BAD_JOBID };

// The segment name of a key, from MPI_JOBID.  A job id that cannot be part
// of a name (a "/" in it, or too long) is refused rather than misused.
Naming segment_name(unsigned key, std::string *name) {
    const char *job = qvmp::env::text(qvmp::env::Var::MPI_JOBID);
    if (!job) return Naming::NO_JOBID;
    char buf[NAME_MAX + 2];
    int n = std::snprintf(buf, sizeof buf, "/%s_shmkey_%u", job, key);
    if (!*job || std::strchr(job, '/') || n < 0 || n > NAME_MAX) return Naming::BAD_JOBID;
    *name = buf;
    return Naming::OK;
}

bool name_for_create(unsigned key, std::string *name) {
    switch (segment_name(key, name)) {
    case Naming::OK:
        return true;
    case Naming::NO_JOBID:
        std::printf("MPI_JOBID is undefined!\n");
        break;
    case Naming::BAD_JOBID:
        std::printf("MPI_JOBID cannot name a shared-memory segment: %s\n",
                    qvmp::env::text(qvmp::env::Var::MPI_JOBID));
        break;
    }
    std::fflush(stdout);
    name->clear();
    return false;
}

Segment *find(int id) {
    for (Segment *s = segments; s; s = s->next)
        if (s->id == id) return s;
    return nullptr;
}

// Sizes a new segment and reserves the pages of its first reserve bytes, so
// that a full /dev/shm shows now and not as a SIGBUS at first touch.
bool size_segment(int fd, size_t size, size_t reserve, const std::string &name) {
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        qvmp_printf("ftruncate(%s, %zu) failed: %s", name.c_str(), size, std::strerror(errno));
        return false;
    }
    int rc;
    do {
        rc = reserve ? posix_fallocate(fd, 0, static_cast<off_t>(reserve)) : 0;
    } while (rc == EINTR);
    if (rc == 0 || rc == EOPNOTSUPP) return true;
    if (rc == ENOSPC)
        qvmp_printf("Not enough room in /dev/shm for a shared-memory segment of %zu bytes (%s)",
                    size, name.c_str());
    else
        qvmp_printf("posix_fallocate(%s, %zu) failed: %s", name.c_str(), size, std::strerror(rc));
    errno = rc;
    return false;
}

// Creates the segment under the first free name from key on; the descriptor,
// or -1 after a message.
int create_segment(int *key, size_t size, size_t reserve, std::string *name) {
    int fd = -1;
    if (name_for_create(static_cast<unsigned>(*key), name)) {
        for (int tries = 0; fd < 0; tries++) {
            fd = shm_open(name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) break;
            if (errno == EINTR && tries < MAX_NAME_TRIES) continue;
            if (errno != EEXIST || tries >= MAX_NAME_TRIES || *key == INT_MAX) {
                const int err = errno;
                qvmp_printf("shm_open(%s) failed: %s", name->c_str(), std::strerror(err));
                errno = err; // callers retry on too many open files
                return -1;
            }
            ++*key;
            segment_name(static_cast<unsigned>(*key), name);
        }
    } else {
        fd = memfd_create("qvmp_shm", MFD_CLOEXEC);
        if (fd < 0) {
            qvmp_printf("memfd_create failed: %s", std::strerror(errno));
            return -1;
        }
    }
    if (!size_segment(fd, size, reserve, *name)) {
        int err = errno;
        if (!name->empty()) shm_unlink(name->c_str());
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Removes, at exit, every name this process created and still owns.  A
// forked child that exits leaves its parent's names alone.
__attribute__((destructor)) void remove_names_at_exit() {
    std::lock_guard<std::mutex> lk(seg_mu);
    for (Segment *s = segments; s; s = s->next) {
        if (!s->name.empty() && !s->removed && s->creator == getpid()) {
            shm_unlink(s->name.c_str());
            s->removed = true;
        }
    }
}

} // namespace

extern "C" {

int qvmp_shmget(int key, size_t size, int flags) { return qvmp_shmget_reserved(key, size, size, flags); }

int qvmp_shmget_reserved(int key, size_t size, size_t reserve, int flags) {
    if (key < 0) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> lk(seg_mu);
    if (key == 0) key = static_cast<int>(key_counter++);
    if (!(flags & QVMP_IPC_CREAT)) {
        std::string name;
        if (!name_for_create(static_cast<unsigned>(key), &name)) return -1;
        for (Segment *s = segments; s; s = s->next)
            if (s->key == key && s->name == name) return s->id;
        return -1;
    }
    if (size == 0 || size > static_cast<size_t>(LONG_MAX)) {
        errno = EINVAL;
        return -1;
    }
    std::string name;
    int fd = create_segment(&key, size, reserve < size ? reserve : size, &name);
    if (fd < 0) return -1;
    auto *s = new (std::nothrow) Segment{segments, fd, name, key, key, size, getpid(), false};
    if (!s) {
        if (!name.empty()) shm_unlink(name.c_str());
        close(fd);
        errno = ENOMEM;
        return -1;
    }
    segments = s;
    return s->id;
}

void *qvmp_shmat(int shmid, const void *shmaddr, int shmflg) {
    if (shmaddr || shmflg)
        qvmp_bug("qvmp_shmat: shmaddr=%p, shmflg=%d, expecting 0 for both.", shmaddr, shmflg);
    void *const failed = reinterpret_cast<void *>(-1L);
    std::lock_guard<std::mutex> lk(seg_mu);
    Segment *s = find(shmid);
    int fd = -1;
    bool opened = false;
    size_t size = 0;
    if (s && s->fd >= 0) {
        fd = s->fd;
        size = s->size;
    } else {
        std::string name;
        if (s && !s->name.empty()) {
            name = s->name;
        } else if (s || shmid < 0 ||
                   segment_name(static_cast<unsigned>(shmid), &name) != Naming::OK) {
            std::printf("Unable to locate shmid\n");
            std::fflush(stdout);
            return failed;
        }
        fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) {
            std::printf("shm_open(%s) failed: %s\n", name.c_str(), std::strerror(errno));
            std::fflush(stdout);
            return failed;
        }
        opened = true;
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size > 0) size = static_cast<size_t>(st.st_size);
    }
    void *p = size ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    int err = errno;
    if (p != MAP_FAILED) qvmp_shm_note_backing(p, size, fd);
    if (opened) close(fd);
    if (p == MAP_FAILED) {
        errno = size ? err : EINVAL;
        return failed;
    }
    return p;
}

int qvmp_shmdt(int shmid) {
    std::lock_guard<std::mutex> lk(seg_mu);
    if (Segment *s = find(shmid); s && s->fd >= 0) {
        close(s->fd);
        s->fd = -1;
    }
    return 0;
}

int qvmp_shmrm(int shmid) {
    std::lock_guard<std::mutex> lk(seg_mu);
    Segment *s = find(shmid);
    if (!s || s->name.empty() || s->removed || s->creator != getpid()) return -1;
    s->removed = true;
    return shm_unlink(s->name.c_str()) == 0 ? 0 : -1;
}

size_t qvmp_shmsize(int shmid) {
    std::lock_guard<std::mutex> lk(seg_mu);
    Segment *s = find(shmid);
    return s ? s->size : 0;
}

} // extern "C"
