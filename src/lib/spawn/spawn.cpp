// MPI_Comm_spawn, MPI_Comm_spawn_multiple and MPI_Comm_get_parent.  The root
// opens a private port, asks the job daemon (peer -4) to start the programs
// with that port's name, and tells the other members whether the daemon
// agreed; then every member accepts on the port, where the new processes
// connect from their MPI_Init.
#include "qvmp/handle_check.h"
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/dynproc.h"
#include "qvmp/req/engine.h"
#include "qvmp/errors.h"
#include "qvmp/frame.h"
#include "qvmp/mt.h"
#include "qvmp/parent.h"
#include "qvmp/startup/proc.h"
#include "qvmp/rdma/rdma.h"
#include "qvmp/req/req.h"
#include "qvmp/state.h"
#include "qvmp/startup/world.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kDaemonFlags = RQ_DAEMON | RQ_SPAWN | RQ_SPAWNMSG;
// The header is five 32-bit words, 20 bytes, followed by the 64-byte port field: 20 + 64 = 84. The
// text starts right behind it.
constexpr size_t kHeaderBytes = 84;
constexpr size_t kPortField = 64;

// The control segment is tested first because get32 reads through it. qvmp_mpidproc is tested here
// because qvmp_spawn_request later stores it in the receive request.
bool dynproc_on() {
    using namespace qvmp::ctl;
    return qvmp_shmem.ctl && get32(qvmp_shmem.ctl, DYNPROC) != 0 && qvmp_mpidproc &&
           qvmp_shmem.pool;
}

// One item of a line.  A value that would change the line's shape (a
// double quote, a newline) cannot be carried.
int add_item(std::string &line, const char *prefix, const char *value) {
    // The test comes before the first append, so a refused value leaves the line as it was.
    if (std::strpbrk(value, "\"\n")) return QVMP_ERR_ARG;
    line += prefix;
    // Quotes go round the value alone, not the prefix: a wdir of "/my dir" becomes -wdir="/my
    // dir". An empty value is written as two quotes, so it still counts as an item instead of
    // vanishing between blanks.
    if (*value == '\0' || std::strchr(value, ' ')) {
        line.push_back('"');
        line += value;
        line.push_back('"');
    } else {
        line += value;
    }
    line.push_back(' ');
    return 0;
}

// Walks the info's keys in their index order and turns four known ones into items at the front of
// the line. has_host tells build_spawn_text whether it still has to supply a host.
int info_items(std::string &line, MPI_Info info, bool *has_host) {
    *has_host = false;
    if (info == MPI_INFO_NULL || !info) return 0;
    int nkeys = 0;
    if (int rc = TMPI_Info_get_nkeys(info, &nkeys)) return rc;
    for (int k = 0; k < nkeys; k++) {
        char key[MPI_MAX_INFO_KEY + 1] = {};
        if (int rc = TMPI_Info_get_nthkey(info, k, key)) return rc;
        const char *prefix = nullptr;
        if (!std::strcmp(key, "host")) prefix = "-host=";
        else if (!std::strcmp(key, "wdir")) prefix = "-wdir=";
        else if (!std::strcmp(key, "path")) prefix = "-path=";
        else if (!std::strcmp(key, "appnum")) prefix = "-appnum=";
        // Unknown keys are skipped without an error.
        if (!prefix) continue;
        int vlen = 0, flag = 0;
        if (int rc = TMPI_Info_get_valuelen(info, key, &vlen, &flag)) return rc;
        if (!flag) continue;
        // One byte more than the reported length leaves room for the terminator; the resize below
        // then cuts the string back to its text.
        std::string value(size_t(vlen) + 1, '\0');
        if (int rc = TMPI_Info_get(info, key, vlen, value.data(), &flag)) return rc;
        value.resize(std::strlen(value.c_str()));
        if (int rc = add_item(line, prefix, value.c_str())) return rc;
        // Of the four prefixes only "-host=" has an h after the dash. An empty host value sets the
        // flag too, so no default is added then.
        if (prefix[1] == 'h') *has_host = true;
    }
    return 0;
}

} // namespace

namespace qvmp::dyn {

// Writes one line per command. With no info, host n1, 4 processes, program a.out and arguments x
// and "b c", the line is: -host=n1 -np=4 a.out x "b c". On success the caller owns *text and frees
// it with QVMP_FREE; on failure *text and *len are not set.
int build_spawn_text(const spawn_cmd *cmds, int count, const char *hostname, char **text,
                     size_t *len) {
    std::string all;
    for (int i = 0; i < count; i++) {
        const spawn_cmd &c = cmds[i];
        std::string line;
        bool has_host = false;
        if (int rc = info_items(line, c.info, &has_host)) return rc;
        // The default is the host name passed in, which root_request fills with the name of its
        // own machine.
        if (!has_host) {
            if (int rc = add_item(line, "-host=", hostname ? hostname : "")) return rc;
        }
        line += "-np=" + std::to_string(c.maxprocs) + " ";
        if (!c.command || !*c.command) return QVMP_ERR_ARG;
        if (int rc = add_item(line, "", c.command)) return rc;
        if (c.argv)
            for (char **a = c.argv; *a; a++)
                if (int rc = add_item(line, "", *a)) return rc;
        line.pop_back(); // the blank after the last item
        // The newline goes between lines only, so two commands give one newline and the text does
        // not end in one.
        if (i) all.push_back('\n');
        all += line;
    }
    // The extra byte is for the terminator, which *len leaves out.
    char *out = static_cast<char *>(QVMP_MALLOC(all.size() + 1));
    if (!out) return QVMP_ERR_MALLOC;
    std::memcpy(out, all.c_str(), all.size() + 1);
    *text = out;
    *len = all.size();
    return 0;
}

// Lays out the request as header, port name and text with its terminator. A text of 30 characters
// gives 84 + 30 + 1 = 115 bytes. On success the caller owns *req.
int build_spawn_request(const spawn_cmd *cmds, int count, const char *port, const char *hostname,
                        void **req, int *len) {
    char *text = nullptr;
    size_t tlen = 0;
    if (int rc = build_spawn_text(cmds, count, hostname, &text, &tlen)) return rc;
    const size_t total = kHeaderBytes + tlen + 1;
    // The length is handed back as an int, so a total above the largest int is refused before the
    // cast.
    if (total > 0x7fffffff) {
        QVMP_FREE(text);
        return QVMP_ERR_ARG;
    }
    // Zeroed memory keeps the unused tail of the port field from carrying stray bytes to the
    // daemon.
    auto *b = static_cast<char *>(QVMP_CALLOC(1, total));
    if (!b) {
        QVMP_FREE(text);
        return QVMP_ERR_MALLOC;
    }
    const int32_t head[5] = {qvmp_mycwid, qvmp_myrank, -1, -1, 0};
    std::memcpy(b, head, sizeof head);
    // The name starts behind the five words; the field holds at most 63 characters and the
    // terminator.
    std::snprintf(b + 20, kPortField, "%s", port);
    std::memcpy(b + kHeaderBytes, text, tlen + 1);
    QVMP_FREE(text);
    *req = b;
    *len = int(total);
    return 0;
}

} // namespace qvmp::dyn

extern "C" {

// Sends the request to the job daemon and waits for its one-word answer:
// 0 when it started the programs, 34 when it refused.
int qvmp_spawn_request(void *req, int len, qvmp_comm *comm) {
    // Starts negative, so only an answer that overwrites it with zero or more counts as success at
    // the end.
    int32_t reply = -1;
    qvmp_req *rr = nullptr, *sr = nullptr;
    int rc = qvmp_reqinit(&reply, 1, MPI_INT, QVMP_PEER_DAEMON, 0, comm, RQ_KIND_RECV, kDaemonFlags,
                          &rr);
    if (rc != 0) return rc;
    rr->rq_proc = qvmp_mpidproc;
    // The receive is made active before the send starts, so it is already there when the daemon
    // answers.
    qvmp_req_activate(rr);
    rc = qvmp_reqinit(req, len, MPI_PACKED, QVMP_PEER_DAEMON, 0, comm, RQ_KIND_SEND, kDaemonFlags,
                      &sr);
    if (rc != 0) {
        qvmp_reqclean(rr);
        return rc;
    }
    // Ties the answer to its receive: the send request carries the receive's handle.
    sr->rq_replyreq = qvmp_req_handle(rr);
    // The daemon's inbound fragments are read only while a request waits.
    qvmp_eng->ndaemon++;
    rc = qvmp_reqstart(sr);
    MPI_Request s = sr, r = rr;
    // A request that was waited for is finished by the wait; one whose send never started has to
    // be cleaned here.
    if (rc == 0) rc = TMPI_Wait(&s, MPI_STATUS_IGNORE);
    else qvmp_reqclean(sr);
    // The answer is awaited only once the send has completed. After an earlier failure none is
    // expected, and the receive is dropped instead.
    if (rc == 0) rc = TMPI_Wait(&r, MPI_STATUS_IGNORE);
    else qvmp_reqclean(rr);
    // Lowered before either return, so the count is balanced on failure as well.
    qvmp_eng->ndaemon--;
    if (rc != 0) return rc;
    return reply >= 0 ? 0 : QVMP_ERR_SPAWN;
}

} // extern "C"

namespace {

// Runs on every member, so it tests only arguments that matter everywhere; commands and counts are
// left to the root. The communicator is checked before its flags and size are read.
int spawn_checks(int root, qvmp_comm *comm, MPI_Comm *intercomm) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (int bad = qvmp_check_comm(comm)) return bad;
    if (comm->flags & QVMP_COMM_INTER) return QVMP_ERR_COMM_INTER;
    if (root < 0 || root >= comm->size) return QVMP_ERR_ROOT;
    if (!intercomm) return QVMP_ERR_ARG_NULL;
    return 0;
}

// The root's part: the request's arguments, the port and the daemon's
// answer.  0 with the port open, or a code with nothing left open.
int root_request(const qvmp::dyn::spawn_cmd *cmds, int count, bool multiple, qvmp_comm *comm,
                 char *port) {
    // Arguments are checked before the port is opened, so these returns have nothing to undo.
    for (int i = 0; i < count; i++) {
        if (!cmds[i].command) return QVMP_ERR_ARG_NULL;
        if (cmds[i].maxprocs <= 0) return QVMP_ERR_ARG;
    }
    char host[256] = {};
    // Passing one byte less than the zeroed buffer keeps the name terminated even if it is cut.
    if (gethostname(host, sizeof host - 1) != 0) {
        qvmp_printf(multiple ? "Cannot get localhostname: %s" : "Cannot get local hostname: %s",
                    std::strerror(errno));
        return QVMP_ERR_INTERN;
    }
    MPI_Info info = MPI_INFO_NULL;
    int rc = TMPI_Info_create(&info);
    if (rc == 0) rc = TMPI_Info_set(info, "timeout", "300");
    if (rc == 0) rc = TMPI_Open_port(info, port);
    // Released on success and failure alike, since the port no longer needs it once opened.
    if (info != MPI_INFO_NULL) TMPI_Info_free(&info);
    if (rc != 0) return rc;
    void *req = nullptr;
    int len = 0;
    rc = qvmp::dyn::build_spawn_request(cmds, count, port, host, &req, &len);
    const long most = long(qvmp::ctl::getu32(qvmp_shmem.ctl, qvmp::ctl::FRAG_PAYLOAD));
    // The request, header included, may not exceed the payload size of one fragment. With a
    // payload of P bytes the text can have at most P - 85 characters.
    if (rc == 0 && len > most) {
        qvmp_printf(multiple ? "MPI limit: spawn data too lig" : "MPI limit: spawn data too big");
        rc = QVMP_ERR_SPAWN;
    }
    if (rc == 0) rc = qvmp_spawn_request(req, len, comm);
    QVMP_FREE(req);
    // Only a failure closes the port here; after success it stays open for the accept in
    // spawn_impl. A failing close is printed, and the first error is still the one returned.
    if (rc != 0 && TMPI_Close_port(port) != 0)
        qvmp_printf(multiple ? "MPI_Comm_spawn_multiple(): unable to close internal port name"
                             : "MPI_Comm_spawn(): unable to close internal port name");
    return rc;
}

// Common path of both spawn calls. Members other than the root never read cmds or count, so these
// may be empty there.
int spawn_impl(const qvmp::dyn::spawn_cmd *cmds, int count, bool multiple, int root,
               qvmp_comm *comm, MPI_Comm *intercomm, int *errcodes) {
    // Each member decides this for itself before the broadcast. TMPI_Comm_spawn_multiple repeats
    // the test to know whether the others will reach that broadcast.
    if (!dynproc_on()) {
        qvmp_printf("Dynamic Process is not turned on.");
        return QVMP_ERR_OTHER;
    }
    *intercomm = MPI_COMM_NULL;
    char port[MPI_MAX_PORT_NAME + 1] = {};
    int err = 0;
    if (comm->rank == root) err = root_request(cmds, count, multiple, comm, port);
    // The other members learn whether there is anything to accept.
    if (comm->size > 1) {
        if (int rc = TMPI_Bcast(&err, 1, MPI_INT, root, comm)) return rc;
    }
    // All members leave with the root's code, so none enters the accept alone.
    if (err != 0) return err;
    // Only the root's port holds a name; the others pass an empty one, as the port name counts
    // only at the root.
    int rc = TMPI_Comm_accept(port, MPI_INFO_NULL, root, comm, intercomm);
    // The port served this one accept, so it is closed whether or not the accept worked. A failing
    // close does not change the result.
    if (comm->rank == root && TMPI_Close_port(port) != 0)
        qvmp_printf(multiple ? "MPI_Comm_spawn_multiple(): unable to close internal port name"
                             : "MPI_Comm_spawn(): unable to close internal port name");
    if (rc != 0) return rc;
    if (errcodes && errcodes != MPI_ERRCODES_IGNORE)
        for (int i = 0; i < (*intercomm)->size; i++) errcodes[i] = 0;
    return 0;
}

} // namespace

extern "C" {

int TMPI_Comm_spawn(const char *command, char *argv[], int maxprocs, MPI_Info info, int root,
                    MPI_Comm comm, MPI_Comm *intercomm, int array_of_errcodes[]) {
    qvmp::ImplFrame f(MPI_COMM_SPAWN_CODE);
    // When the communicator itself is null there is none to report the error on, so the frame is
    // left with a null pointer.
    if (int rc = spawn_checks(root, comm, intercomm))
        return f.leave(rc == QVMP_ERR_COMM_NULL ? nullptr : comm, rc);
    qvmp_current_comm = comm;
    // RDMA peers left for a connection on demand cannot be reached by the
    // new processes.  Every member sees the same word, so none waits for
    // the others.
    if (qvmp_rdma_globals.ondemand != 0) {
        qvmp_printf("On Demand Connections NOT SUPPORTED with SPAWN.");
        return f.leave(comm, QVMP_ERR_UNSUPPORTED);
    }
    // MPI_ARGV_NULL becomes a null pointer, which build_spawn_text takes as no arguments.
    char **args = argv == MPI_ARGV_NULL ? nullptr : argv;
    const qvmp::dyn::spawn_cmd cmd{command, args, maxprocs, info};
    return f.leave(comm, spawn_impl(&cmd, 1, false, root, comm, intercomm, array_of_errcodes));
}

int TMPI_Comm_spawn_multiple(int count, char *array_of_commands[], char **array_of_argv[],
                             const int array_of_maxprocs[], const MPI_Info array_of_info[],
                             int root, MPI_Comm comm, MPI_Comm *intercomm,
                             int array_of_errcodes[]) {
    qvmp::ImplFrame f(MPI_COMM_SPAWN_MULTIPLE_CODE);
    if (int rc = spawn_checks(root, comm, intercomm))
        return f.leave(rc == QVMP_ERR_COMM_NULL ? nullptr : comm, rc);
    qvmp_current_comm = comm;
    // Stays empty on every member but the root, whose arrays are the only ones read.
    std::vector<qvmp::dyn::spawn_cmd> cmds;
    if (comm->rank == root) {
        int rc = 0;
        if (count <= 0) rc = QVMP_ERR_COUNT;
        else if (!array_of_commands || !array_of_maxprocs) rc = QVMP_ERR_ARG_NULL;
        if (rc == 0) {
            for (int i = 0; i < count; i++) {
                char **args = array_of_argv && array_of_argv != MPI_ARGVS_NULL ? array_of_argv[i]
                                                                               : nullptr;
                // A missing info array means no info for any command.
                MPI_Info in = array_of_info ? array_of_info[i] : MPI_INFO_NULL;
                cmds.push_back({array_of_commands[i], args, array_of_maxprocs[i], in});
            }
        } else if (comm->size > 1 && dynproc_on()) {
            // Tell the members that wait for the root's answer.
            int err = rc;
            // Pairs with the broadcast in spawn_impl. Its own result is dropped, because the root
            // already has an error to return.
            TMPI_Bcast(&err, 1, MPI_INT, root, comm);
            return f.leave(comm, rc);
        } else {
            return f.leave(comm, rc);
        }
    }
    return f.leave(comm, spawn_impl(cmds.data(), int(cmds.size()), true, root, comm, intercomm,
                                    array_of_errcodes));
}

// Hands out the stored parent communicator without talking to other processes. Errors are reported
// on the world communicator, as the call takes none.
int TMPI_Comm_get_parent(MPI_Comm *parent) {
    qvmp::ImplFrame f(MPI_COMM_GET_PARENT_CODE);
    if (qvmp_checkerr) {
        if (qvmp_outside_init()) return f.leave(&qvmp_comm_world, QVMP_ERR_NOT_INIT);
        if (!parent) return f.leave(&qvmp_comm_world, QVMP_ERR_ARG);
    }
    // Repeated outside the optional checks, so a null pointer is refused even with error checking
    // off.
    if (!parent) return f.leave(&qvmp_comm_world, QVMP_ERR_ARG);
    *parent = qvmp_comm_parent;
    return f.leave(&qvmp_comm_world, 0);
}

} // extern "C"
