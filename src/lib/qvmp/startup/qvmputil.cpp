// Start-up utilities: MPI_NETADDR, address selection, name expansion,
// fragment size, and two integer helpers.
#include "qvmp/config.h"
#include "qvmp/startup/startutil.h"

#include "qvmp/alloc.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/envreg.h"
#include "qvmp/errors.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>
#include <unistd.h>

namespace {

// A null out skips the write, which lets callers leave out results. Otherwise out must hold
// QVMP_NETADDR_TEXT bytes; longer text is cut to leave room for the terminator.
void put_text(char *out, const char *begin, size_t len) {
    if (!out) return;
    if (len > QVMP_NETADDR_TEXT - 1) len = QVMP_NETADDR_TEXT - 1;
    std::memcpy(out, begin, len);
    out[len] = '\0';
}

bool is_loopback(uint32_t a) { return (ntohl(a) >> 8) == (127u << 16); } // 127.0.0.x

// Resolves a host name or dotted address into IPv4 addresses in resolver
// order; retries a temporary failure once a second within the shared budget.
bool resolve(const char *text, int &budget, uint32_t *addrs, int cap, int &n) {
    n = 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int rc;
    for (;;) {
        // Every lookup uses one unit, not just the retries. If the address took 3 of 16, the mask
        // lookup has 13 left; at zero it fails without asking the resolver.
        if (budget-- <= 0) return false;
        rc = getaddrinfo(text, nullptr, &hints, &res);
        if (rc != EAI_AGAIN) break;
        sleep(1);
    }
    if (rc != 0) return false;
    for (addrinfo *a = res; a && n < cap; a = a->ai_next)
        addrs[n++] = reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return n > 0;
}

int common_bits(uint32_t a, uint32_t b) {
    uint32_t x = ntohl(a) ^ ntohl(b);
    return x == 0 ? 32 : __builtin_clz(x);
}

void bytes4(uint32_t a, int b[4]) {
    const auto *p = reinterpret_cast<const unsigned char *>(&a);
    for (int i = 0; i < 4; i++) b[i] = p[i];
}

} // namespace

extern "C" int qvmp_netaddr_parse(const char *text, char *launch_addr, char *rank_addr,
                             char *launch_mask, char *rank_mask) {
    for (char *o : {launch_addr, rank_addr, launch_mask, rank_mask})
        if (o) o[0] = '\0';
    const char *p = text ? text : "";
    while (*p) {
        bool to_rank = true, to_launch = true;
        if (std::strncmp(p, "rank:", 5) == 0) {
            to_launch = false;
            p += 5;
        } else if (std::strncmp(p, "mpirun:", 7) == 0) {
            to_rank = false;
            p += 7;
        } else if (std::strncmp(p, "launch:", 7) == 0) {
            to_rank = false;
            p += 7;
        }
        size_t alen = std::strcspn(p, ",/");
        if (to_rank) put_text(rank_addr, p, alen);
        if (to_launch) put_text(launch_addr, p, alen);
        p += alen;
        if (*p == '/') {
            p++;
            size_t mlen = std::strcspn(p, ",");
            if (to_rank) put_text(rank_mask, p, mlen);
            if (to_launch) put_text(launch_mask, p, mlen);
            p += mlen;
        }
        if (*p == ',') p++;
    }
    return 0;
}

// Picks the local address nearest to the resolved target. All addresses are in network byte order.
// A result of 0 does not promise that out was written: with no local address other than loopback
// it keeps its old value, so callers should set it beforehand.
extern "C" int qvmp_select_ip(const uint32_t *local, int n, const char *addr, const char *mask,
                              uint32_t *out) {
    int budget = 16;
    uint32_t found[64];
    int nfound = 0;
    if (!resolve(addr ? addr : "", budget, found, 64, nfound)) {
        qvmp_printf("gethostbyname(%s) failed", addr ? addr : "");
        return -1;
    }
    // The last address found serves only if all of them are loopback; otherwise the first other
    // one replaces it.
    uint32_t target = found[nfound - 1];
    bool loopback_only = true;
    for (int i = 0; i < nfound; i++) {
        if (!is_loopback(found[i])) {
            target = found[i];
            loopback_only = false;
            break;
        }
    }
    const bool have_mask = mask && *mask;
    uint32_t m = 0;
    if (have_mask) {
        bool digits = true;
        for (const char *c = mask; *c; c++) digits = digits && std::isdigit(static_cast<unsigned char>(*c));
        if (digits) {
            long p = std::strtol(mask, nullptr, 10);
            if (p > 128) p = 128;
            if (p > 32) p = 32;
            // Shifting a 32-bit value by 32 is undefined, so a length of 0 gets its own case. A
            // length of 20 gives 0xFFFFF000.
            uint32_t host = p == 0 ? 0 : ~uint32_t(0) << (32 - p);
            m = htonl(host);
        } else {
            uint32_t mm[64];
            int nm = 0;
            if (!resolve(mask, budget, mm, 64, nm)) {
                qvmp_printf("gethostbyname(%s) failed", mask);
                return -1;
            }
            m = mm[0];
        }
    }
    int matches = 0, best = -1;
    uint32_t kept = 0;
    for (int i = 0; i < n; i++) {
        uint32_t l = local[i];
        if (have_mask) {
            if ((l & m) != (target & m)) continue;
            // Counted before the loopback test, so a mask that matches only loopback addresses is
            // not reported as a failure.
            matches++;
        }
        if (is_loopback(l)) continue;
        // Against a loopback target every candidate scores 32, and since only a higher score
        // replaces the best, the first one in the list wins.
        int score = loopback_only ? 32 : common_bits(l, target);
        if (score > best) {
            best = score;
            kept = l;
        }
    }
    int t[4], mb[4];
    bytes4(target, t);
    bytes4(m, mb);
    if (have_mask && matches == 0) {
        qvmp_printf("IP selection: no addr matches using given mask %d.%d.%d.%d/%d.%d.%d.%d", t[0],
                    t[1], t[2], t[3], mb[0], mb[1], mb[2], mb[3]);
        return -1;
    }
    if (have_mask && matches > 1)
        qvmp_printf("Warning, more than one IP matches using given mask %d.%d.%d.%d/%d.%d.%d.%d",
                    t[0], t[1], t[2], t[3], mb[0], mb[1], mb[2], mb[3]);
    if (best >= 0 && out) *out = kept;
    return 0;
}

// "out.%h.%r" with host "a" and n = 3 becomes "out.a.3". An unknown letter keeps its percent sign,
// as does a single one at the end. The caller owns the QVMP_MALLOC result, which is null if that
// fails; host must not be null.
char *qvmp_expand_name_with(const char *pattern, int n, const char *host, long pid) {
    std::string s;
    if (!pattern) {
        s = "NUL";
    } else {
        for (const char *p = pattern; *p; p++) {
            if (*p != '%' || !p[1]) {
                s += *p;
                continue;
            }
            switch (p[1]) {
            case '%': s += '%'; break;
            case 'h': s += host; break;
            case 'p': s += std::to_string(pid); break;
            case 'r': s += std::to_string(n); break;
            default: s += '%'; s += p[1]; break;
            }
            // Steps past the percent sign; the loop's own step then passes the letter.
            p++;
        }
    }
    char *out = static_cast<char *>(QVMP_MALLOC(s.size() + 1));
    if (out) std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

extern "C" char *qvmp_expand_name(const char *pattern, int n) {
    char host[256] = "";
    // A truncated name may come back without a terminator; the byte held back is still zero from
    // the initialiser and ends the string.
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return qvmp_expand_name_with(pattern, n, host, long(getpid()));
}

namespace {
// Rounds up to whole pages: 5000 with a page of 4096 gives 8192, while 8192 stays as it is.
int round_frag(long size, long pagesize) { return int((size + pagesize - 1) / pagesize * pagesize); }
} // namespace

// A value outside the row's range (1 byte to 1 GB) keeps the default, which
// follows the second-level cache (qvmp::ctl::default_fragsize).
int qvmp_fragsize_for(const char *value, long pagesize, long l2) {
    long size = qvmp::ctl::default_fragsize(l2, pagesize), v, clamped;
    if (value && *value && qvmp::env::parse(qvmp::env::row(qvmp::env::Var::VXMP_FRAGSIZE), value, &v, &clamped))
        size = v;
    return round_frag(size, pagesize);
}

// The first result is kept for the life of the process, so later changes to the environment have
// no effect. 0 means not yet computed.
extern "C" int qvmp_fragsize(void) {
    static int cached = 0;
    if (cached > 0) return cached;
    const long page = sysconf(_SC_PAGESIZE);
    long size = qvmp::ctl::default_fragsize(qvmp::ctl::l2_cache_bytes(), page);
    qvmp::env::get(qvmp::env::Var::VXMP_FRAGSIZE, &size);
    cached = round_frag(size, page);
    return cached;
}

// Gives the smallest k with 2^k >= n: 1 gives 0, 5 gives 3 and 8 gives 3. Zero and negative n give
// -1.
extern "C" int qvmp_log2ceil(int n) {
    if (n <= 0) return -1;
    int k = 0;
    while ((1L << k) < n) k++;
    return k;
}

// Gives the index of the lowest set bit, capped at limit: 12 with limit 8 gives 2, and 16 with
// limit 3 gives 3. Zero has no set bit and gives limit itself.
extern "C" int qvmp_lowbit(int x, int limit) {
    if (x < 0 || limit <= 0) return 0;
    if (x == 0) return limit;
    int k = 0;
    while (k < limit && !(unsigned(x) & (1u << k))) k++;
    return k;
}
