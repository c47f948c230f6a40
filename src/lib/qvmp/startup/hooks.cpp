// The device's defaults for the services of the subsystems above it
// (qvmp/startup/hooks.h); those subsystems replace them when the library
// loads.
#include "qvmp/startup/hooks.h"
#include "qvmp/shm/wake.h"
#include "qvmp/errors.h"

namespace {
int one_thread() { return 1; }
int no_waiters() { return 0; }
void plain_idle(const int32_t *word, int32_t value) { qvmp_wait_idle(word, value); }
void nothing() {}
void no_yield(int) {}
// No operator can be applied before the collective subsystem has loaded.
int no_apply(qvmp_op *, void *, void *, long, MPI_Datatype) { return QVMP_ERR_INTERN; }
// No broadcast has lent an area before the collective subsystem has loaded.
void no_drain(const qvmp_colltopo *) {}
void no_layout(size_t words[7]) {
    for (int i = 0; i < 7; i++) words[i] = 0;
}
// No communicator exists before the context subsystem has loaded.
qvmp_comm *no_comm(int) { return nullptr; }
int no_free(qvmp_comm *) { return QVMP_ERR_INTERN; }
constexpr int no_delay = 0;
// No message moves, and no datatype is read, before their subsystems have
// loaded: every slot of those takes the arguments of its routine and refuses.
template <typename... Args> int not_loaded(Args...) { return QVMP_ERR_INTERN; }
} // namespace

namespace qvmp::hooks {
constinit Threads threads = {.active_count = one_thread, .lock_waiters = no_waiters, .idle = plain_idle, .yield = no_yield};
constinit Tests tests = {.delay_init = nothing, .delay_ms = &no_delay};
constinit Records records = {.comm_layout = no_layout, .cid2comm = no_comm, .comm_free = no_free};
constinit Ops ops = {.apply = no_apply};
constinit Areas areas = {.drain = no_drain};
constinit Messages messages = {.send = not_loaded,
                               .recv = not_loaded,
                               .sendrecv = not_loaded,
                               .isend_long = not_loaded,
                               .recv_long = not_loaded,
                               .get_count = not_loaded,
                               .wait = not_loaded,
                               .cancel = not_loaded,
                               .request_free = not_loaded};
constinit Types types = {.true_extent = not_loaded};
} // namespace qvmp::hooks
