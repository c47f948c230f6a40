// Jobs across several hosts.
//
// mpirun starts a host daemon ("mpirun --host-daemon") on every host of the
// job through the remote-start command (ssh, or what --rsh or MPIRUN_RSH
// names, run without a shell with the host name as its first argument after
// its own words); the daemon of the host mpirun runs on is started directly.
// Each daemon talks to mpirun over the command's standard input and output:
//
//   daemon -> mpirun  HELLO   its pid, the host's address, its port, host name
//   mpirun -> daemon  SETUP   the job: hosts, ranks, program, environment,
//                             mpirun's working directory
//   both ways         RECORD  a rank's published record, from its host's
//                             daemon to every other host's daemon
//   daemon -> mpirun  OUTPUT  whole lines of one rank's output
//   daemon -> mpirun  END     the host's exit status
//   mpirun -> daemon  STOP    end the host's ranks now
//   both ways         SPAWN   a spawn request for another host's daemon
//   both ways         SPAWNED that daemon's answer, back to the requester's
//
// mpirun routes every spawn request to its host and answers it with a
// refusal itself when that host's daemon has ended or ends before answering,
// so that no requester waits for an answer that cannot come.
//
// A daemon runs its host's ranks as a one-host mpirun runs its own (job.cpp)
// in a control segment of its own that holds every rank's published record:
// its ranks' records go to the other hosts, theirs are written in and counted
// as arrived.  With --via-daemon the daemons also form a TCP mesh on the
// hosts' addresses and carry daemon fragments whose destination is a rank of
// another host.
//
// Every way out ends every host: a daemon that fails or dies, an unreachable
// host, a signal to mpirun.  mpirun then tells the others to stop, waits a
// bounded time for their ends and kills what is left of the remote-start
// commands.  A daemon whose connection to mpirun closes ends its ranks and
// removes its segments.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace mpirun {

constexpr char MAGIC[] = "VXMPI-HOSTD1\n";  // precedes the first frame of a daemon
constexpr size_t MAGIC_LEN = sizeof MAGIC - 1;
constexpr size_t MAX_FRAME = 64u << 20;
constexpr size_t MAX_NOISE = 64 * 1024;      // bytes a login may print before the daemon

enum Frame : uint32_t { HELLO = 1, SETUP = 2, RECORD = 3, OUTPUT = 4, END = 5, STOP = 6, SPAWN = 7, SPAWNED = 8 };

// True when a NAME=value setting names a resource of the host it was set on.
bool host_local(const std::string &setting);

// Monotonic seconds.
double now();

// --- Frames ------------------------------------------------------------------

struct Writer {
    std::string b;
    void u32(uint32_t v) { b.append(reinterpret_cast<const char *>(&v), 4); }
    void str(const std::string &s) {
        u32(uint32_t(s.size()));
        b += s;
    }
    void bytes(const void *p, size_t n) { b.append(static_cast<const char *>(p), n); }
};

// Reads what a frame holds; every length is checked against what is left.
struct Reader {
    const std::string &b;
    size_t pos = 0;
    bool ok = true;
    explicit Reader(const std::string &s) : b(s) {}
    uint32_t u32() {
        if (!ok || b.size() - pos < 4) {
            ok = false;
            return 0;
        }
        uint32_t v;
        std::memcpy(&v, b.data() + pos, 4);
        pos += 4;
        return v;
    }
    std::string str() {
        uint32_t n = u32();
        if (!ok || b.size() - pos < n) {
            ok = false;
            return {};
        }
        std::string s = b.substr(pos, n);
        pos += n;
        return s;
    }
    bool bytes(void *p, size_t n) {
        if (!ok || b.size() - pos < n) return ok = false;
        std::memcpy(p, b.data() + pos, n);
        pos += n;
        return true;
    }
};

// One end of a byte stream carrying frames: type, length, payload.
struct Channel {
    int rfd = -1, wfd = -1;
    std::string in, out;
    bool eof = false;
    bool synced = true;  // false until the daemon's magic has been seen

    void send(uint32_t type, const std::string &payload) {
        Writer w;
        w.u32(type);
        w.u32(uint32_t(payload.size()));
        out += w.b;
        out += payload;
        flush();
    }
    // Writes what it can without blocking; false when the stream is broken.
    bool flush() {
        while (!out.empty() && wfd >= 0) {
            ssize_t n = write(wfd, out.data(), out.size());
            if (n > 0) {
                out.erase(0, size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            out.clear();
            return false;
        }
        return true;
    }
    void read_some() {
        char buf[65536];
        for (int i = 0; i < 16 && !eof; i++) {
            ssize_t n = read(rfd, buf, sizeof buf);
            if (n > 0) {
                in.append(buf, size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            eof = true;
        }
    }
    // 1 with a frame, 0 when none is complete yet, -1 when the stream is bad.
    int next(uint32_t &type, std::string &payload) {
        if (!synced) {
            size_t at = in.find(MAGIC);
            if (at == std::string::npos) {
                if (in.size() > MAX_NOISE) return -1;
                return 0;
            }
            in.erase(0, at + MAGIC_LEN);
            synced = true;
        }
        if (in.size() < 8) return 0;
        uint32_t len;
        std::memcpy(&type, in.data(), 4);
        std::memcpy(&len, in.data() + 4, 4);
        if (len > MAX_FRAME) return -1;
        if (in.size() - 8 < len) return 0;
        payload = in.substr(8, len);
        in.erase(0, 8 + size_t(len));
        return 1;
    }
    // Blocks (bounded) until everything queued is written.
    void drain(double seconds) {
        const double end = now() + seconds;
        while (!out.empty() && wfd >= 0 && now() < end) {
            pollfd p{wfd, POLLOUT, 0};
            poll(&p, 1, 50);
            if (!flush()) break;
        }
    }
};

void nonblock(int fd);

// SPAWN:   u32 request id, u32 host (the target going to mpirun, the origin
//          coming from it), the request's payload.
// SPAWNED: u32 request id, u32 host (the origin going to mpirun, the target
//          coming from it), i32 answer, the reason of a refusal.
std::string spawn_frame(uint32_t id, uint32_t host, const std::string &payload);
std::string answer_frame(uint32_t id, uint32_t host, int32_t answer, const std::string &why);

} // namespace mpirun
