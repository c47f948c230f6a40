// The wire of a job across hosts (remote_wire.h): the settings that stay on
// their host, the clock, non-blocking streams and the spawn frames.
#include "remote_wire.h"

#include <fcntl.h>
#include <time.h>

namespace mpirun {

namespace {

// mpirun's environment goes to every host, less the variables that name the
// resources of the host they were set on, which each host daemon sets for its
// own: the control segment and rank (MPI_PROC), the job id that begins every
// shared segment name (MPI_JOBID) and the host's name (MPI_HOSTNAME).
constexpr const char *HOST_LOCAL_VARS[] = {"MPI_PROC", "MPI_JOBID", "MPI_HOSTNAME"};

} // namespace

bool host_local(const std::string &setting) {
    for (const char *v : HOST_LOCAL_VARS) {
        const size_t n = std::strlen(v);
        if (setting.compare(0, n, v) == 0 && setting.size() > n && setting[n] == '=') return true;
    }
    return false;
}

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string spawn_frame(uint32_t id, uint32_t host, const std::string &payload) {
    Writer w;
    w.u32(id);
    w.u32(host);
    w.str(payload);
    return w.b;
}
std::string answer_frame(uint32_t id, uint32_t host, int32_t answer, const std::string &why) {
    Writer w;
    w.u32(id);
    w.u32(host);
    w.u32(uint32_t(answer));
    w.str(why);
    return w.b;
}

} // namespace mpirun
