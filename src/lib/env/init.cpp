// MPI_Init and MPI_Finalize for a job of one process with no peers: the
// process enters and leaves the initialised state and fills the predefined
// communicators' error handlers.
#include "qvmp/comm.h"
#include "qvmp/frame.h"
#include "qvmp_codes.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

namespace {
const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}
char progname[256];
} // namespace

extern "C" char qvmp_hostname[256];

extern "C" int TMPI_Init(int *argc, char ***argv) {
    if (qvmp_has_been_initialized != -1) return QVMP_ERR_INIT_TWICE;
    qvmp_has_been_initialized = 0;
    if (argc && argv && *argc > 0 && *argv && (*argv)[0]) {
        std::snprintf(progname, sizeof progname, "%s", base_name((*argv)[0]));
        qvmp_progname = progname;
    }
    if (gethostname(qvmp_hostname, sizeof qvmp_hostname - 1) != 0) qvmp_hostname[0] = '\0';
    qvmp_mycwid = 0;
    qvmp_myrank = 0;
    for (qvmp_comm *c : {&qvmp_comm_world, &qvmp_comm_self}) {
        c->fidx = -1;
        c->errhandler = &qvmp_errors_are_fatal;
        qvmp_errors_are_fatal.refcount++;
    }
    qvmp_has_been_initialized = 1;
    return 0;
}

extern "C" int TMPI_Init_thread(int *argc, char ***argv, int required, int *provided) {
    int rc = TMPI_Init(argc, argv);
    if (rc == 0 && provided) *provided = required < qvmp_threadlevel ? required : qvmp_threadlevel;
    return rc;
}

extern "C" int TMPI_Finalize(void) {
    qvmp_has_been_initialized = 2;
    return 0;
}
