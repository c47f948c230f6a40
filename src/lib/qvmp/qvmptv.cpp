// Debugger interface: the name of the message-queue display library and the
// layout of the records such a tool walks.  Nothing in the library reads them.
#include "qvmp/comm.h"
#include "qvmp/env.h"
#include "qvmp/errors.h"
#include "qvmp/req.h"
#include "qvmp/sockutil.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
// The fixed C name is what a debugger looks up in the process, so the array must stay a global
// with C linkage. The longest path it can hold is 2047 characters plus the terminator.
char MPIR_dll_name[2048];
int MPI_DEBUG_CONT = 0;
int mpi_debug_cont = 0;
// qvmp_tv_init() fills the first fifteen entries; the others keep their static zero.
int qvmp_tv_layout[29];
}

extern "C" int qvmp_tv_init(void) {
    const char *tvsl = std::getenv("MPI_TVSL");
    char name[4096];
    // A path in MPI_TVSL is taken whole. Without it the path is built: MPI_ROOT=/usr/mpi gives
    // /usr/mpi/lib/linux_ia64/libquemon.sl.
    if (tvsl) {
        if (std::snprintf(name, sizeof name, "%s", tvsl) >= static_cast<int>(sizeof name))
            qvmp_bug("qvmp_tv_alloc_proct: MPIR_dll_name overflow");
    } else {
        const char *root = std::getenv("MPI_ROOT");
        if (!root || !*root) root = "/opt/mpi";
        if (std::snprintf(name, sizeof name, "%s/lib/%s/%s", root, "linux_ia64", "libquemon.sl") >=
            static_cast<int>(sizeof name))
            qvmp_bug("qvmp_tv_alloc_proct: qvmp_sprintf failed");
    }
    // The work buffer is twice the size of MPIR_dll_name, so a path that fitted above can still be
    // too long here.
    if (std::strlen(name) >= sizeof MPIR_dll_name) qvmp_bug("qvmp_tv_alloc_proct: MPIR_dll_name overflow");
    std::strcpy(MPIR_dll_name, name);
    int i = 0;
    // Entries are known by position alone, so the order of these calls is the format.
    auto put = [&](size_t v) { qvmp_tv_layout[i++] = static_cast<int>(v); };
    put(sizeof(int));
    put(sizeof(void *));
    put(sizeof(qvmp_comm));
    put(offsetof(qvmp_comm, cid));
    put(offsetof(qvmp_comm, size));
    put(offsetof(qvmp_comm, rank));
    put(offsetof(qvmp_comm, name));
    put(sizeof(qvmp_req));
    put(offsetof(qvmp_req, rq_next));
    put(offsetof(qvmp_req, rq_buf));
    put(offsetof(qvmp_req, rq_count));
    put(offsetof(qvmp_req, rq_dtype));
    put(offsetof(qvmp_req, rq_peer));
    put(offsetof(qvmp_req, rq_tag));
    put(sizeof(qvmp_env));
    return 0;
}
