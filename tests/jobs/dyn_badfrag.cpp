// Sends malformed spawn requests (type-123 fragments) to mpirun's job daemon
// through the daemon area, as the library's daemon transport would, and
// checks that each is answered with a refusal (a negative word, to the
// request named in the fragment) rather than started or left unanswered.
#include "daemon_area.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/errors.h"
#include "qvmp/startup/proc.h"
#include "qvmp/startup/world.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <string>
#include <unistd.h>

using namespace qvmp::ctl;
using namespace daemon_area;

namespace {

// One malformed request. A nonzero payload replaces the length written in the header without
// changing the bytes that are sent.
struct Case {
    const char *name;
    uint32_t payload;      // 0: as built
    bool port_unterminated;
    bool text_unterminated;
    const char *text;
};

// Each row departs from a good request in one respect. The short payload, 40, ends inside the 84
// bytes that precede the text.
const Case cases[] = {
    {"short payload", 40, false, false, "-host=localhost -np=1 /bin/true"},
    {"huge payload", 0x7fffffff, false, false, "-host=localhost -np=1 /bin/true"},
    {"port not terminated", 0, true, false, "-host=localhost -np=1 /bin/true"},
    {"text not terminated", 0, false, true, "-host=localhost -np=1 /bin/true"},
    {"unbalanced quote", 0, false, false, "-host=localhost -np=1 /bin/true \"x"},
    {"other host", 0, false, false, "-host=elsewhere.invalid -np=1 /bin/true"},
    {"no processes", 0, false, false, "-host=localhost -np=0 /bin/true"},
    {"no command", 0, false, false, "-host=localhost -np=2"},
    {"unknown option", 0, false, false, "-host=localhost -shell=sh -np=1 /bin/true"},
    {"double blank", 0, false, false, "-host=localhost  -np=1 /bin/true"},
};

} // namespace

// Sends one request at a time and waits for its answer before building the next. The exit status
// tells the failures apart: 1 for the launch data, 2 for no daemon area, 3 for no answer, 4 for a
// wrong one.
int main() {
    int segid = 0, over = 0;
    if (qvmp_parse_mpi_proc(&segid, &over) != 0) return 1;
    qvmp_attach_commd(segid, 0);
    qvmp_startup_barrier(nullptr);
    if (!qvmp_shmem.pool) {
        std::fprintf(stderr, "no daemon area\n");
        return 2;
    }
    const char *host = static_cast<const char *>(qvmp_shmem.hosts);
    const uint32_t P = getu32(qvmp_shmem.ctl, FRAG_PAYLOAD);
    int refused = 0;
    for (const Case &c : cases) {
        uint32_t idx;
        while (!get_free_slot(idx)) sched_yield();
        char *f = slot(idx);
        // Slots are reused, so header fields not set below must not keep old values.
        std::memset(f, 0, FRAG_HEADER);
        put32(f, F_TYPE, 123);
        std::memcpy(f + F_SRC_ADDR, qvmp_myproc->addr, 16);
        put64(f, F_SRC_PID, getpid());
        std::memcpy(f + F_DST_ADDR, host + H_ADDR, 16);
        put64(f, F_DST_PID, get32(host, H_PID));
        // refused grows by one per case, so each request has its own handle and a late answer to
        // an earlier one does not match.
        const int64_t handle = 0x1234500 + refused;
        put64(f, F_SENDER_REQ, handle);
        char *p = f + FRAG_HEADER;
        std::memset(p, 0, 84);
        std::snprintf(p + 20, 64, "127.0.0.1:1");
        // Fills the whole 64-byte field, bytes 20 to 83, leaving no terminator before the text.
        if (c.port_unterminated) std::memset(p + 20, 'x', 64);
        size_t n = std::strlen(c.text);
        std::memcpy(p + 84, c.text, n + 1);
        // The terminator is counted: "-host=localhost -np=2" has 21 characters, giving 84 + 21 + 1
        // = 106.
        uint32_t payload = uint32_t(84 + n + 1);
        if (c.text_unterminated) {
            // Starts on the terminator itself and runs to P, so the declared payload holds no end
            // of text.
            std::memset(p + 84 + n, 'y', P - 84 - n);
            payload = P;
        }
        put32(f, F_PAYLOAD, c.payload ? c.payload : payload);
        // The request must be complete here; once queued, the slot is no longer ours to write.
        queue_out(idx);
        long in = -1;
        const time_t until = time(nullptr) + 30;
        while ((in = take_inbound()) < 0 && time(nullptr) < until) usleep(1000);
        if (in < 0) {
            std::fprintf(stderr, "%s: no answer\n", c.name);
            return 3;
        }
        char *r = slot(uint32_t(in));
        // The answer must carry our handle back as its receiver request, with a single negative
        // 32-bit word as payload.
        if (get32(r, F_TYPE) != 123 || get32(r, F_PAYLOAD) != 4 || get64(r, F_RECEIVER_REQ) != handle ||
            get32(r + FRAG_HEADER, 0) >= 0) {
            std::fprintf(stderr, "%s: answer type %d payload %d request %lx value %d\n", c.name,
                         get32(r, F_TYPE), get32(r, F_PAYLOAD), long(get64(r, F_RECEIVER_REQ)),
                         get32(r + FRAG_HEADER, 0));
            return 4;
        }
        // Only after the last read of r, since the slot may then be refilled. This also lowers the
        // inbound count, which take_inbound leaves as it is.
        give_back_in(uint32_t(in));
        refused++;
    }
    std::printf("refused %d malformed requests\n", refused);
    return 0;
}
