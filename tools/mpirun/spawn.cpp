// The job daemon's spawn service: a rank's type-123 fragment asks for new
// processes.  mpirun checks the request, starts the processes as a new world
// with a control segment of its own (whose pool begins with the parent block:
// requester's world id, rank and line count, the port name the new processes
// connect to from MPI_Init, then each line's process count and application
// number; see ctlseg.h), and answers in the request's own slot
// as soon as the processes are started.  Waiting for their MPI_Init would
// deadlock: they connect to the parent's port, which the parent only accepts
// on after the answer.
//
// Request payload: words {world id, rank, -1, -1, 0}, the port name in a
// 64-byte field at 20, then the text at 84, NUL-terminated.  The text has one
// line per program; the items of a line are separated by single blanks and an
// item may hold blanks inside double quotes (quotes and newlines never occur
// inside an item).  Items: options -host=, -wdir=, -path=, -appnum=, then
// -np=N, the command and its arguments.  Programs are started with execve,
// never through a shell, so an argument reaches the program exactly; a
// script without a "#!" line runs under /bin/sh, as mpirun's ranks do.
//
// Across hosts every host daemon runs this service for its own ranks and
// for the worlds it spawned.  The -host= items choose where a request's world
// runs: a host of the job by its name in the host list, or this host by one
// of its own names (the library names the requester's host when the program
// gives none).  A world runs on one host, so the lines of one request must
// agree.  A request for another host leaves whole, through mpirun, for that
// host's daemon, which checks it again, starts the world as its own and
// answers the same way back; the requester's daemon then queues the answer
// for the requester.
//
// Child worlds belong to the run: their processes' output comes through pipes
// and leaves in whole lines as the ranks' does (across hosts through mpirun),
// their exits are collected with the job's, a failure of one ends every
// world, and their segments carry the job id, so that the job's sweep
// removes them on every way out.
#include "mpirun.h"

#include "hosts.h"

#include "qvmp/startup/ctlseg.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using namespace qvmp::ctl;

namespace mpirun {
namespace {

constexpr size_t kHeaderBytes = 84;
constexpr size_t kPortField = 64;
// Most processes one request may start.
constexpr int kMaxSpawn = 1024;

struct Line {
    std::string host, wdir, path, command;
    std::string resolved;
    bool has_appnum = false;
    int appnum = 0;
    int np = 0;
    std::vector<std::string> args;
};

struct ChildWorld {
    Segment seg;
    int id = 0;
    int np = 0;
    std::vector<pid_t> pids;
    std::vector<bool> running;
    std::vector<Stream> out, err;  // by rank, sized once: the supervision loop holds their addresses
    bool go = false;
    bool abandoned = false; // its start failed: the started ones were killed
    double started = 0;
};

// A request carried to another host's daemon, waiting for the answer.
struct Carried {
    Segment *seg = nullptr;  // the requester's world
    int rank = -1;           // the requester's rank there
    char addr[16] = {};      // the requester's address and pid, and its reply request
    int64_t pid = 0, reply_to = 0;
};

struct Request {
    int32_t head[2] = {0, 0};  // the requester's world id and rank, for the parent block
    std::string port;
    std::vector<Line> lines;
};

struct Service {
    Options opts;
    Sizing sizing;
    std::string jobid;
    std::vector<std::string> env;
    int self = 0;                    // this host's place in the job
    std::vector<std::string> hosts;  // the job's hosts as listed; empty for a job of one host
    int made = 0;                    // worlds made here
    std::vector<std::unique_ptr<ChildWorld>> worlds;
    uint32_t next_request = 1;
    std::map<uint32_t, Carried> carried;
} *service = nullptr;

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Splits one line into items: blanks separate, double quotes group.
bool split_items(const std::string &line, std::vector<std::string> &items, std::string &why) {
    std::string cur;
    bool quoted = false, have = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            have = true;
        } else if (c == ' ' && !quoted) {
            if (!have) {
                why = "empty item";
                return false;
            }
            items.push_back(cur);
            cur.clear();
            have = false;
        } else {
            cur.push_back(c);
            have = true;
        }
    }
    if (quoted) {
        why = "unbalanced double quote";
        return false;
    }
    if (!have) {
        why = "empty item";
        return false;
    }
    items.push_back(cur);
    return true;
}

bool parse_int(const std::string &s, long lo, long hi, int &out) {
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (*end || errno || v < lo || v > hi) return false;
    out = int(v);
    return true;
}

bool executable(const std::string &p) {
    struct stat st{};
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

// Finds the command: with a slash, relative to the working directory;
// otherwise in -path= and then PATH.
bool resolve(Line &l, std::string &why) {
    if (l.command.find('/') != std::string::npos) {
        std::string p = l.command;
        if (p[0] != '/' && !l.wdir.empty()) p = l.wdir + "/" + p;
        if (!executable(p)) {
            why = l.command + ": not an executable file";
            return false;
        }
        l.resolved = p;
        return true;
    }
    std::string dirs = l.path;
    const char *path = std::getenv("PATH");
    if (path) dirs += (dirs.empty() ? "" : ":") + std::string(path);
    size_t pos = 0;
    while (pos <= dirs.size()) {
        size_t colon = dirs.find(':', pos);
        std::string dir = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        if (!dir.empty()) {
            std::string cand = dir + "/" + l.command;
            if (dir[0] != '/' && !l.wdir.empty()) cand = l.wdir + "/" + cand;
            if (executable(cand)) {
                l.resolved = cand;
                return true;
            }
        }
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    why = l.command + ": command not found";
    return false;
}

bool parse_line(const std::string &text, Line &l, std::string &why) {
    std::vector<std::string> items;
    if (!split_items(text, items, why)) return false;
    size_t i = 0;
    bool have_np = false;
    for (; i < items.size() && !have_np; i++) {
        const std::string &it = items[i];
        auto value = [&](const char *prefix) { return it.substr(std::strlen(prefix)); };
        if (it.rfind("-host=", 0) == 0) l.host = value("-host=");
        else if (it.rfind("-wdir=", 0) == 0) l.wdir = value("-wdir=");
        else if (it.rfind("-path=", 0) == 0) l.path = value("-path=");
        else if (it.rfind("-appnum=", 0) == 0) {
            if (!parse_int(value("-appnum="), 0, INT_MAX, l.appnum)) {
                why = "bad appnum '" + value("-appnum=") + "'";
                return false;
            }
            l.has_appnum = true;
        } else if (it.rfind("-np=", 0) == 0) {
            if (!parse_int(value("-np="), 1, kMaxSpawn, l.np)) {
                why = "bad process count '" + value("-np=") + "' (1 to " + std::to_string(kMaxSpawn) + ")";
                return false;
            }
            have_np = true;
        } else {
            why = "unknown item '" + it + "'";
            return false;
        }
    }
    if (!have_np || i >= items.size()) {
        why = "no process count and command";
        return false;
    }
    l.command = items[i++];
    l.args.assign(items.begin() + long(i), items.end());
    return true;
}

// Checks, on the host that starts the line, its working directory and its
// command.
bool check_line(Line &l, std::string &why) {
    if (!l.wdir.empty()) {
        struct stat st{};
        if (stat(l.wdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            why = "working directory '" + l.wdir + "' does not exist";
            return false;
        }
    }
    return resolve(l, why);
}

// The job's host that a line names, or -1: by its name in the host list, or
// this host by one of its own names (no name: this host too).
int host_index(const std::string &name) {
    if (name.empty()) return service->self;
    for (size_t h = 0; h < service->hosts.size(); h++)
        if (service->hosts[h] == name) return int(h);
    return is_local_host(name) ? service->self : -1;
}

// The host a request's world starts on; -1 with the reason.
int request_host(const Request &r, std::string &why) {
    int chosen = -1;
    const Line *first = nullptr;
    for (const Line &l : r.lines) {
        const int h = host_index(l.host);
        if (h < 0) {
            why = "host '" + l.host + "' is " + (service->hosts.empty() ? "not this host" : "not a host of this job");
            return -1;
        }
        if (chosen >= 0 && h != chosen) {
            why = "its programs name different hosts ('" + first->host + "', '" + l.host +
                  "'): a spawned world runs on one host";
            return -1;
        }
        chosen = h;
        first = &l;
    }
    return chosen;
}

// Checks a request's payload (n bytes, at most payload_max) and parses its
// lines; false with the reason.
bool parse_request(const char *p, uint32_t n, uint32_t payload_max, Request &r, std::string &why) {
    if (n < kHeaderBytes + 1 || n > payload_max) {
        why = "payload of " + std::to_string(n) + " bytes (" + std::to_string(kHeaderBytes + 1) + " to " +
              std::to_string(payload_max) + ")";
        return false;
    }
    r.head[0] = get32(p, 0);
    r.head[1] = get32(p, 4);
    const char *name = p + 20;
    if (!std::memchr(name, '\0', kPortField)) {
        why = "port name not terminated";
        return false;
    }
    r.port = name;
    if (r.port.empty()) {
        why = "no port name";
        return false;
    }
    const char *text = p + kHeaderBytes;
    const size_t room = n - kHeaderBytes;
    const void *nul = std::memchr(text, '\0', room);
    if (!nul) {
        why = "request text not terminated";
        return false;
    }
    std::string all(text, static_cast<const char *>(nul));
    long total = 0;
    size_t pos = 0;
    for (;;) {
        size_t nl = all.find('\n', pos);
        Line l;
        if (!parse_line(all.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos), l, why))
            return false;
        total += l.np;
        if (total > kMaxSpawn) {
            why = "more than " + std::to_string(kMaxSpawn) + " processes";
            return false;
        }
        r.lines.push_back(std::move(l));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return true;
}

[[noreturn]] void exec_child(const Line &l, int segid, int rank, int over, int report_fd, pid_t parent,
                             const std::vector<std::string> &env, int outw, int errw) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (outw >= 0) {
        dup2(outw, STDOUT_FILENO);
        dup2(errw, STDERR_FILENO);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) signal(s, SIG_DFL);
    int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0 && fd != STDIN_FILENO) {
        dup2(fd, STDIN_FILENO);
        close(fd);
    }
    std::vector<std::string> mine = env;
    mine.push_back("MPI_PROC=" + std::to_string(segid) + "," + std::to_string(rank) + "," + std::to_string(over));
    std::vector<char *> envp;
    for (std::string &e : mine) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(l.command.c_str()));
    for (const std::string &a : l.args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int e = 0;
    if (!l.wdir.empty() && chdir(l.wdir.c_str()) != 0) e = errno;
    if (e == 0) {
        e = exec_program(l.resolved.c_str(), argv.data(), envp.data());
    }
    ssize_t n = write(report_fd, &e, sizeof e);
    (void)n;
    _exit(127);
}

void kill_world(ChildWorld &w, int sig) {
    for (size_t k = 0; k < w.pids.size(); k++)
        if (w.running[k]) {
            kill(-w.pids[k], sig);
            kill(w.pids[k], sig);
        }
}

// Starts the world's processes; false with the reason (the started ones are
// killed and left for the reaper).
bool start_world(ChildWorld &w, const std::vector<Line> &lines, std::string &why) {
    cpu_set_t set;
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : int(sysconf(_SC_NPROCESSORS_ONLN));
    const int over = w.np > cpus ? 1 : 0;
    const pid_t parent = getpid();
    w.out.resize(size_t(w.np));
    w.err.resize(size_t(w.np));
    int rank = 0;
    for (const Line &l : lines)
        for (int i = 0; i < l.np; i++, rank++) {
            int pipefd[2];
            if (pipe2(pipefd, O_CLOEXEC) != 0) {
                why = std::string("pipe: ") + std::strerror(errno);
                return false;
            }
            Stream &out = w.out[size_t(rank)], &err = w.err[size_t(rank)];
            int outw = -1, errw = -1;
            output_pipes(out, err, SPAWNED_RANK, outw, errw);
            pid_t pid = fork();
            if (pid < 0) {
                why = std::string("fork: ") + std::strerror(errno);
                close(pipefd[0]);
                close(pipefd[1]);
                close_output_pipes(out, err, outw, errw);
                return false;
            }
            if (pid == 0) {
                close(pipefd[0]);
                exec_child(l, w.seg.segid, rank, over, pipefd[1], parent, service->env, outw, errw);
            }
            if (outw >= 0) {
                close(outw);
                close(errw);
            }
            setpgid(pid, pid);
            w.pids.push_back(pid);
            w.running.push_back(true);
            close(pipefd[1]);
            if (int e = exec_error(pipefd[0])) {
                why = "cannot start " + l.resolved + ": " + std::strerror(e);
                return false;
            }
        }
    return true;
}

// Makes the world of a checked request on this host; its size, or -1 with
// the reason.
int make_world(Request &r, std::string &why) {
    const std::vector<Line> &lines = r.lines;
    const std::string &port = r.port;
    const int32_t *head = r.head;
    for (Line &l : r.lines)
        if (!check_line(l, why)) return -1;
    auto w = std::make_unique<ChildWorld>();
    for (const Line &l : lines) w->np += l.np;
    // World ids are the job's: every host numbers its worlds in its own
    // residue class.  Segment ids follow the hosts' own (hosts of one machine
    // share /dev/shm).
    const int nhosts = service->hosts.empty() ? 1 : int(service->hosts.size());
    w->id = service->self + 1 + service->made++ * nhosts;
    Options o = service->opts;
    o.np = w->np;
    w->seg.jobid = service->jobid;
    w->seg.segid = nhosts - 1 + w->id;
    w->seg.child = true;
    if (!make_segment(o, service->sizing, w->seg, why)) {
        unlink_segment(w->seg);
        return -1;
    }
    char *b = static_cast<char *>(w->seg.base);
    // The parent block at the start of the pool, with every line's process
    // count and application number: its own -appnum= or its index.
    char *block = b + w->seg.pool;
    const size_t table = PB_PORT + port.size() + 1;
    const size_t bsize = table + lines.size() * PB_PAIR;
    if (bsize > size_t(w->seg.slots) * FRAG_SLOT) {
        why = "parent block of " + std::to_string(bsize) + " bytes does not fit the fragment pool";
        unlink_segment(w->seg);
        return -1;
    }
    if (!back_segment(w->seg, w->seg.pool, bsize, "the spawned world's parent block", why)) {
        unlink_segment(w->seg);
        return -1;
    }
    auto appnum = [&](size_t i) { return lines[i].has_appnum ? lines[i].appnum : int32_t(i); };
    put32(block, PB_WORLD, head[0]);
    put32(block, PB_RANK, head[1]);
    put32(block, PB_LINES, int32_t(lines.size()));
    std::memcpy(block + PB_PORT, port.c_str(), port.size() + 1);
    for (size_t i = 0; i < lines.size(); i++) {
        put32(block, table + i * PB_PAIR, lines[i].np);
        put32(block, table + i * PB_PAIR + 4, appnum(i));
    }
    put32(b, PARENT_SIZE, int32_t(bsize));
    put32(b, WORLD_ID, w->id);
    put32(b, APPNUM, appnum(0));
    std::atomic_thread_fence(std::memory_order_seq_cst);
    w->started = now();
    ChildWorld &ref = *w;
    service->worlds.push_back(std::move(w));
    if (!start_world(ref, lines, why)) {
        ref.abandoned = true;
        kill_world(ref, SIGKILL);
        unlink_segment(ref.seg);
        return -1;
    }
    return ref.np;
}

} // namespace

void spawn_setup(const Options &o, const Sizing &s, const std::string &jobid,
                 const std::vector<std::string> &env) {
    service = new Service;
    service->jobid = jobid;
    service->opts = o;
    service->opts.universe = int(universe_size(o)); // every world sees the run's universe
    if (const HostTable *t = o.host_table) {
        service->self = t->self;
        for (const HostInfo &h : t->hosts) service->hosts.push_back(h.name);
        service->opts.host_ipv4 = t->hosts[size_t(t->self)].ipv4;
    }
    // A spawned world runs on one host.
    service->opts.host_table = nullptr;
    service->opts.world = 0;
    service->opts.first_rank = 0;
    service->sizing = s;
    service->env = env;
}

namespace {

// The daemon's one-word answer to a requester, addressed from the daemon of
// seg.
void answer_header(const Segment &seg, char *frag, const char *dst_addr, int64_t dst_pid, int64_t reply_to,
                   int32_t answer) {
    const char *b = static_cast<const char *>(seg.base);
    std::memset(frag, 0, FRAG_HEADER);
    put32(frag, F_TYPE, 123);
    put32(frag, F_PAYLOAD, 4);
    std::memcpy(frag + F_SRC_ADDR, b + HOSTREC_BASE + H_ADDR, 16);
    put64(frag, F_SRC_PID, get32(b + HOSTREC_BASE, H_PID));
    std::memcpy(frag + F_DST_ADDR, dst_addr, 16);
    put64(frag, F_DST_PID, dst_pid);
    put64(frag, F_RECEIVER_REQ, reply_to);
    put32(frag + FRAG_HEADER, 0, answer);
}

} // namespace

int spawn_serve(Segment &seg, int np, char *frag, std::string &error) {
    char *b = static_cast<char *>(seg.base);
    // The answer goes to the requester: a rank of this world on this host
    // (the fragment came from this host's outbound queue).
    int k = -1;
    for (int r = seg.first_rank; r < np && r < seg.first_rank + int(seg.local_ranks); r++) {
        const char *rec = b + seg.records + size_t(r) * seg.iproc;
        if (get64(rec, P_PROCID) == get64(frag, F_SRC_PID) &&
            std::memcmp(rec + P_ADDR, frag + F_SRC_ADDR, 16) == 0) {
            k = r;
            break;
        }
    }
    if (k < 0) {
        error = "a spawn request came from unknown process " + std::to_string(get64(frag, F_SRC_PID));
        return -1;
    }
    Carried c;
    c.seg = &seg;
    c.rank = k;
    std::memcpy(c.addr, frag + F_SRC_ADDR, 16);
    c.pid = get64(frag, F_SRC_PID);
    c.reply_to = get64(frag, F_SENDER_REQ);
    Request r;
    std::string why;
    int32_t answer = -1;
    const uint32_t payload = getu32(frag, F_PAYLOAD);
    if (!service || !service->opts.dynproc) {
        why = "dynamic processes are off";
    } else if (parse_request(frag + FRAG_HEADER, payload, getu32(b, FRAG_PAYLOAD), r, why)) {
        const int h = request_host(r, why);
        if (h == service->self) {
            answer = make_world(r, why);
        } else if (h >= 0) {
            // Another host's world: the request leaves whole for its daemon.
            const uint32_t id = service->next_request++;
            if (host_hooks && host_hooks->spawn_carry &&
                host_hooks->spawn_carry(h, id, std::string(frag + FRAG_HEADER, payload), why)) {
                service->carried[id] = c;
                return SPAWN_CARRIED;
            }
        }
    }
    if (answer < 0) message("spawn request of rank %d refused: %s", k, why.c_str());
    // The answer takes the request's slot.
    answer_header(seg, frag, c.addr, c.pid, c.reply_to, answer);
    return k;
}

int32_t spawn_carried(const std::string &payload, std::string &why) {
    if (!service || !service->opts.dynproc) {
        why = "dynamic processes are off";
        return -1;
    }
    Request r;
    if (payload.size() > FRAG_DEFAULT_PAYLOAD) {
        why = "payload of " + std::to_string(payload.size()) + " bytes";
        return -1;
    }
    if (!parse_request(payload.data(), uint32_t(payload.size()), FRAG_DEFAULT_PAYLOAD, r, why)) return -1;
    return make_world(r, why);
}

bool spawn_answered(uint32_t id, int32_t answer, const std::string &why, std::string &error) {
    const auto it = service ? service->carried.find(id) : decltype(service->carried)::iterator();
    if (!service || it == service->carried.end()) {
        error = "an answer came for spawn request " + std::to_string(id) + ", which this host did not carry";
        return false;
    }
    const Carried c = it->second;
    service->carried.erase(it);
    if (answer < 0) message("spawn request of rank %d refused: %s", c.rank, why.c_str());
    std::vector<unsigned char> f(FRAG_HEADER + 4);
    answer_header(*c.seg, reinterpret_cast<char *>(f.data()), c.addr, c.pid, c.reply_to, answer);
    queue_fragment(*c.seg, c.rank, std::move(f));
    return true;
}

void spawn_streams(std::vector<Stream *> &out) {
    if (!service) return;
    for (auto &w : service->worlds)
        for (std::vector<Stream> *v : {&w->out, &w->err})
            for (Stream &st : *v)
                if (st.fd >= 0) out.push_back(&st);
}

int spawn_poll(std::string &error) {
    if (!service) return 0;
    // By index: a world's relay pass can serve a spawn request, which adds a
    // world to the list and may move the list's storage.  The worlds
    // themselves stay where they are.
    for (size_t i = 0; i < service->worlds.size(); i++) {
        ChildWorld &w = *service->worlds[i];
        if (w.abandoned) continue;
        char *b = static_cast<char *>(w.seg.base);
        if (!w.go) {
            if (std::none_of(w.running.begin(), w.running.end(), [](bool r) { return r; })) {
                error = "spawned world " + std::to_string(w.id) + " ended before its start-up completed";
                return -1;
            }
            const uint32_t arrived = shared_word(b, ARRIVED).load(std::memory_order_acquire);
            if (arrived >= uint32_t(w.np)) unlink_segment(w.seg);
            const uint32_t ready = shared_word(b, READY).load(std::memory_order_acquire);
            if (ready >= uint32_t(w.np)) {
                std::atomic_thread_fence(std::memory_order_seq_cst);
                shared_word(b, GO).store(1, std::memory_order_release);
                wake_word(b, GO);
                w.go = true;
                unlink_segment(w.seg);
            } else if (now() - w.started > 60.0 + w.np) {
                error = "spawned world " + std::to_string(w.id) + " did not start within " +
                        std::to_string(60 + w.np) + " s";
                return -1;
            }
        }
        if (w.go && w.seg.daemon) {
            std::string why;
            if (relay_pass(w.seg, w.np, why) < 0) {
                error = "daemon relay of spawned world " + std::to_string(w.id) + ": " + why;
                return -1;
            }
        }
    }
    return 0;
}

bool spawn_running() {
    if (!service) return false;
    for (auto &w : service->worlds)
        for (bool r : w->running)
            if (r) return true;
    return false;
}

bool spawn_arm() {
    if (!service) return false;
    bool work = false;
    for (auto &w : service->worlds) {
        if (w->abandoned) continue;
        char *b = static_cast<char *>(w->seg.base);
        arm_launcher_wake(b);
        if (!w->go) {
            // Its start-up: every rank ready (go to release), or every rank
            // arrived while its segment's name still exists.
            const uint32_t arrived = shared_word(b, ARRIVED).load(), ready = shared_word(b, READY).load();
            if (ready >= uint32_t(w->np) || (arrived >= uint32_t(w->np) && w->seg.linked)) work = true;
        } else if (w->seg.daemon && relay_waiting(w->seg)) {
            work = true;
        }
    }
    return work;
}

bool spawn_starting() {
    if (!service) return false;
    for (auto &w : service->worlds)
        if (!w->go) return true;
    return false;
}

namespace {

int32_t ended_mark(const ChildWorld &w, size_t k) {
    const char *b = static_cast<const char *>(w.seg.base);
    return get32(b + w.seg.records + k * w.seg.iproc, P_ENDED);
}

} // namespace

bool spawn_ending(int32_t mark) {
    if (!service) return false;
    for (auto &w : service->worlds)
        for (size_t k = 0; k < w->pids.size(); k++) {
            if (!w->running[k] || w->abandoned) continue;
            const int32_t ended = ended_mark(*w, k);
            if (ending_with(ended, mark, w->pids[k])) return true;
        }
    return false;
}

bool spawn_reaped(pid_t pid, int wait_status, int &status, int &order, std::string &why) {
    status = 0;
    if (!service) return false;
    for (auto &w : service->worlds)
        for (size_t k = 0; k < w->pids.size(); k++) {
            if (w->pids[k] != pid || !w->running[k]) continue;
            w->running[k] = false;
            if (w->abandoned) return true;
            const std::string who = "rank " + std::to_string(k) + " (pid " + std::to_string(pid) +
                                    ") of spawned world " + std::to_string(w->id);
            if (!process_failure(wait_status, ended_mark(*w, k), who, status, order, why)) status = 0;
            return true;
        }
    return false;
}

bool spawn_owns(pid_t pid) {
    if (!service) return false;
    for (auto &w : service->worlds)
        for (size_t k = 0; k < w->pids.size(); k++)
            if (w->pids[k] == pid && w->running[k]) return true;
    return false;
}

void spawn_signal(int sig) {
    if (!service) return;
    for (auto &w : service->worlds) kill_world(*w, sig);
}

} // namespace mpirun
