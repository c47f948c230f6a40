// Debugger interface: the name of the message-queue display library and the
// layout of the records such a tool walks.  Nothing in the library reads them.
#include "qvmp/envreg.h"
#include "qvmp/store/envelope.h"
#include "qvmp/errors.h"
#include "qvmp/req/req.h"
#include "qvmp/startup/hooks.h"
#include "qvmp/tcp/sockutil.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
char MPIR_dll_name[2048];
int MPI_DEBUG_CONT = 0;
int mpi_debug_cont = 0;
int qvmp_tv_layout[QVMP_TV_LAYOUT_WORDS];
}

namespace {
// The offset of a field of the envelope record, which extends the slot image
// and so is not a standard-layout type for offsetof.
template <typename T, typename C> size_t env_offset(T C::*field) {
    static const qvmp_env probe{};
    return static_cast<size_t>(reinterpret_cast<const char *>(&(probe.*field)) -
                               reinterpret_cast<const char *>(&probe));
}
} // namespace

extern "C" int qvmp_tv_init(void) {
    const char *tvsl = qvmp::env::text(qvmp::env::Var::MPI_TVSL);
    char name[4096];
    if (tvsl) {
        if (std::snprintf(name, sizeof name, "%s", tvsl) >= static_cast<int>(sizeof name))
            qvmp_bug("qvmp_tv_alloc_proct: MPIR_dll_name overflow");
    } else {
        const char *root = qvmp::env::text(qvmp::env::Var::MPI_ROOT_ENV);
        if (!root || !*root) root = "/opt/mpi";
        if (std::snprintf(name, sizeof name, "%s/lib/%s/%s", root, "linux_ia64", "libquemon.sl") >=
            static_cast<int>(sizeof name))
            qvmp_bug("qvmp_tv_alloc_proct: qvmp_sprintf failed");
    }
    if (std::strlen(name) >= sizeof MPIR_dll_name) qvmp_bug("qvmp_tv_alloc_proct: MPIR_dll_name overflow");
    std::strcpy(MPIR_dll_name, name);
    // The layout words, in the order of qvmp/tcp/sockutil.h.
    size_t words[QVMP_TV_LAYOUT_WORDS] = {
        sizeof(int),
        sizeof(void *),
        // communicator: size, list link, context id, size, rank, name,
        // members, from the communicator's owner below
        0, 0, 0, 0, 0, 0, 0,
        // request: size, list link, buffer, count, datatype, peer, tag, matched
        // source and tag, length, kind, flags, message class, context id
        sizeof(qvmp_req),
        offsetof(qvmp_req, rq_next),
        offsetof(qvmp_req, rq_buf),
        offsetof(qvmp_req, rq_count),
        offsetof(qvmp_req, rq_dtype),
        offsetof(qvmp_req, rq_peer),
        offsetof(qvmp_req, rq_tag),
        offsetof(qvmp_req, rq_src),
        offsetof(qvmp_req, rq_mtag),
        offsetof(qvmp_req, rq_len),
        offsetof(qvmp_req, rq_kind),
        offsetof(qvmp_req, rq_flags),
        offsetof(qvmp_req, rq_class),
        offsetof(qvmp_req, rq_cid),
        // stored envelope: size, list link, context id, tag, source, length
        sizeof(qvmp_env),
        env_offset(&qvmp_env::env_cidolder),
        env_offset(&qvmp_env::env_cid),
        env_offset(&qvmp_env::env_tag),
        env_offset(&qvmp_env::env_src),
        env_offset(&qvmp_env::env_len),
    };
    qvmp::hooks::records.comm_layout(&words[2]);
    for (int i = 0; i < QVMP_TV_LAYOUT_WORDS; i++) qvmp_tv_layout[i] = static_cast<int>(words[i]);
    return 0;
}
