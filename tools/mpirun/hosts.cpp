// The host list and the placement of ranks on hosts.
#include "hosts.h"

#include "qvmp/boundedfile.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sstream>
#include <strings.h>
#include <unistd.h>
#include <unordered_map>

namespace mpirun {
namespace {

// valid_name's error text spells out 255, so the two must change together.
constexpr size_t MAX_NAME = 255;
// Bounds a single count as well as the sums made by merging. It also keeps the product of np and a
// slot count in place_ranks below 2^51, well within a 64-bit long.
constexpr int MAX_SLOTS = 1 << 20;
// A host file is a list of names: a megabyte holds tens of thousands.
constexpr size_t MAX_HOST_FILE = 1u << 20;

// A host name is handed to the remote-start command as one argument: it may
// not look like an option nor hold blanks or shell characters.
bool valid_name(const std::string &n, std::string &why) {
    // Reached by "a,,b", by a trailing comma and by ":4", whose name is empty once the count is
    // cut off.
    if (n.empty()) {
        why = "an empty host name";
        return false;
    }
    if (n.size() > MAX_NAME) {
        why = "host name longer than 255 characters";
        return false;
    }
    if (n[0] == '-') {
        why = "host name '" + n + "' begins with '-'";
        return false;
    }
    // The cast matters: isalnum is undefined for a negative char. A colon is refused too, so
    // "a:b:2" fails here, since split_slots removes only the last colon and leaves "a:b".
    for (char c : n)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '@')) {
            why = "host name '" + n + "' holds '" + std::string(1, c) +
                  "' (letters, digits, '.', '-', '_' and '@' only)";
            return false;
        }
    return true;
}

// Adds a host; a name listed again adds its slots to the first listing's,
// which keeps its place, a listing without a count counting one ("a,a" is
// "a:2", as names of this machine merge).  seen maps the names so far to
// their places, so a long list costs linear time.
void add_host(std::vector<HostEntry> &out, std::unordered_map<std::string, size_t> &seen, HostEntry h) {
    // out.size() is the index the entry gets if the push_back below follows, so the lookup and the
    // insertion are one step. The key is copied here, before h is moved.
    const auto [at, fresh] = seen.emplace(h.name, out.size());
    if (fresh) {
        out.push_back(std::move(h));
        return;
    }
    HostEntry &first = out[at->second];
    // A count of 0 (not given) is taken as one on both sides: "a:3,a" gives 3 + 1 = 4. The sum is
    // made in long and capped at MAX_SLOTS before it is narrowed to int.
    first.slots = int(std::min<long>(long(std::max(first.slots, 1)) + std::max(h.slots, 1), MAX_SLOTS));
}

bool parse_slots(const std::string &t, int &slots) {
    // At most nine digits, so strtol cannot overflow even where long has 32 bits. An empty count,
    // as in "a:", is an error and does not mean "not given".
    if (t.empty() || t.size() > 9) return false;
    // strtol alone would accept leading blanks, a sign and trailing text.
    for (char c : t)
        if (c < '0' || c > '9') return false;
    long v = std::strtol(t.c_str(), nullptr, 10);
    if (v < 1 || v > MAX_SLOTS) return false;
    slots = int(v);
    return true;
}

// "name:N" gives the host N slots.
bool split_slots(HostEntry &h, std::string &why) {
    const size_t colon = h.name.rfind(':');
    if (colon == std::string::npos) return true;
    const std::string t = h.name.substr(colon + 1);
    // The name is shortened only after the count has parsed, so this message can still cut the
    // host's name out of the whole text.
    if (!parse_slots(t, h.slots)) {
        why = "bad slot count '" + t + "' of host '" + h.name.substr(0, colon) + "' (1 to " +
              std::to_string(MAX_SLOTS) + ")";
        return false;
    }
    h.name.erase(colon);
    return true;
}

} // namespace

bool parse_host_list(const std::string &text, std::vector<HostEntry> &out, std::string &error) {
    out.clear();
    std::unordered_map<std::string, size_t> seen;
    size_t pos = 0;
    // The body runs at least once, so an empty text is reported as an empty host name and success
    // always leaves at least one host.
    for (;;) {
        size_t comma = text.find(',', pos);
        HostEntry h;
        h.name = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        std::string why;
        // The count has to come off first, because valid_name refuses the colon.
        if (!split_slots(h, why) || !valid_name(h.name, why)) {
            error = "-hosts " + text + ": " + why;
            out.clear();
            return false;
        }
        add_host(out, seen, std::move(h));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return true;
}

bool parse_host_file(const std::string &text, const std::string &what, std::vector<HostEntry> &out,
                     std::string &error) {
    out.clear();
    std::unordered_map<std::string, size_t> seen;
    std::istringstream in(text);
    std::string line;
    // Blank and comment lines are counted too, so the number in an error matches the file.
    for (int lineno = 1; std::getline(in, line); lineno++) {
        if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        if (w.empty()) continue;
        auto bad = [&](const std::string &why) {
            error = what + " line " + std::to_string(lineno) + ": " + why;
            out.clear();
            return false;
        };
        if (w.size() > 2) return bad("expected 'host', 'host N', 'host:N' or 'host slots=N', found '" + line + "'");
        HostEntry h;
        h.name = w[0];
        std::string why;
        // A count may be given in one form only: "a:2 3" is refused, not resolved in favour of
        // either.
        if (w.size() == 2 && h.name.find(':') != std::string::npos)
            return bad("expected 'host', 'host N', 'host:N' or 'host slots=N', found '" + line + "'");
        if (!split_slots(h, why) || !valid_name(h.name, why)) return bad(why);
        if (w.size() == 2) {
            // rfind with position 0 matches only at the start, so it is a prefix test: "slots=4"
            // and "4" both leave "4".
            std::string t = w[1].rfind("slots=", 0) == 0 ? w[1].substr(6) : w[1];
            if (!parse_slots(t, h.slots))
                return bad("bad slot count '" + w[1] + "' (1 to " + std::to_string(MAX_SLOTS) + ")");
        }
        add_host(out, seen, std::move(h));
    }
    // A file of nothing but blanks and comments gets through the loop without an error and is
    // caught here.
    if (out.empty()) {
        error = what + ": no host listed";
        return false;
    }
    return true;
}

bool read_host_file(const std::string &path, std::vector<HostEntry> &out, std::string &error) {
    std::string text, why;
    switch (qvmp::read_bounded_file(path, MAX_HOST_FILE, text, why)) {
    case qvmp::FileRead::ok:
        return parse_host_file(text, "host file " + path, out, error);
    case qvmp::FileRead::too_large:
        error = "host file " + path + " " + why + " (the bound of a host file)";
        return false;
    case qvmp::FileRead::not_regular:
        error = "host file " + path + " " + why;
        return false;
    default:
        error = "cannot read host file " + path + ": " + why;
        return false;
    }
}

bool place_ranks(const std::vector<HostEntry> &hosts, int np, std::vector<HostPlace> &out, std::string &error) {
    out.clear();
    if (hosts.empty()) {
        error = "no host listed";
        return false;
    }
    if (np < 1) {
        error = "no rank to place";
        return false;
    }
    const size_t n = hosts.size();
    std::vector<long> count(n, 0);
    bool any_slots = false;
    long total = 0;
    for (const HostEntry &h : hosts) {
        // One host with a count is enough to switch the whole list to placement by slots; hosts
        // without one then count as a single slot.
        any_slots = any_slots || h.slots > 0;
        total += h.slots > 0 ? h.slots : 1;
    }
    if (!any_slots) {
        // Seven ranks on three hosts give 3, 2, 2; two ranks on three hosts give 1, 1, 0.
        for (size_t i = 0; i < n; i++) count[i] = np / long(n) + (long(i) < np % long(n) ? 1 : 0);
    } else if (np <= total) {
        // Fills hosts in list order: five ranks on slots 4 and 4 give 4 and 1, and later hosts may
        // get none.
        long left = np;
        for (size_t i = 0; i < n && left > 0; i++) {
            long take = std::min<long>(left, hosts[i].slots > 0 ? hosts[i].slots : 1);
            count[i] = take;
            left -= take;
        }
    } else {
        // More ranks than slots: every host takes its share in proportion to
        // its slots, the remainder going to the first hosts.
        long given = 0;
        for (size_t i = 0; i < n; i++) {
            // Multiplies before dividing, in long, and rounds down. Ten ranks on slots 1 and 2
            // give 3 and 6, and the rank left over goes to the first host: 4 and 6.
            count[i] = long(np) * (hosts[i].slots > 0 ? hosts[i].slots : 1) / total;
            given += count[i];
        }
        // Each share lost less than one rank to rounding, so fewer than n ranks remain and no host
        // gets more than one of them.
        for (size_t i = 0; given < np; i = (i + 1) % n, given++) count[i]++;
    }
    int first = 0;
    for (size_t i = 0; i < n; i++) {
        // Skipping a host leaves first alone, so the runs stay contiguous and cover ranks 0 to np
        // - 1.
        if (count[i] == 0) continue;
        out.push_back(HostPlace{hosts[i].name, first, int(count[i]), hosts[i].local});
        first += int(count[i]);
    }
    return true;
}

bool is_local_address(uint32_t addr, const std::vector<uint32_t> &own) {
    // ntohl puts the first octet in the top byte; the comparison with own needs no conversion, as
    // both sides are in network order.
    if ((ntohl(addr) >> 24) == 127) return true;  // the loopback network
    return std::find(own.begin(), own.end(), addr) != own.end();
}

namespace {

bool same_name(const std::string &a, const std::string &b) {
    // An empty name matches nothing, so a host name or canonical name that could not be found
    // never makes a listed name local.
    return !a.empty() && a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::string short_name(const std::string &s) { return s.substr(0, s.find('.')); }

// This machine's host name and interface addresses, read once.
const ThisMachine &this_machine() {
    static const ThisMachine self = [] {
        ThisMachine m;
        // The zeroed buffer and the byte held back keep the name terminated even if gethostname
        // truncates it.
        char buf[256] = {};
        if (gethostname(buf, sizeof buf - 1) == 0) m.name = buf;
        ifaddrs *ifa = nullptr;
        if (getifaddrs(&ifa) == 0) {
            // ifa_addr may be null for an interface without an address, so it is tested before the
            // family is read.
            for (ifaddrs *i = ifa; i; i = i->ifa_next)
                if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
                    m.addrs.push_back(reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
            freeifaddrs(ifa);
        }
        return m;
    }();
    return self;
}

// The canonical name of this machine's host name, as hostname -f gives it;
// looked up once, "" when it cannot be.
const std::string &this_fqdn() {
    static const std::string fqdn = [] {
        const std::string &name = this_machine().name;
        addrinfo hints{}, *res = nullptr;
        hints.ai_family = AF_UNSPEC;
        hints.ai_flags = AI_CANONNAME;
        std::string f;
        if (!name.empty() && getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0) {
            if (res && res->ai_canonname) f = res->ai_canonname;
            freeaddrinfo(res);
        }
        return f;
    }();
    return fqdn;
}

} // namespace

bool names_machine(const std::string &name, const ThisMachine &self) {
    if (same_name(name, "localhost")) return true;
    // A name written as an IPv4 address: one of this machine's own.
    if (in_addr a{}; inet_pton(AF_INET, name.c_str(), &a) == 1) return is_local_address(a.s_addr, self.addrs);
    // Names that parse as IPv4 addresses never get here. For a machine called "node1.lan", "node1"
    // matches through the short form, but "node1.other" does not, because it has a dot.
    for (const std::string *own : {&self.name, &self.fqdn})
        if (same_name(name, *own) || (name.find('.') == std::string::npos && same_name(name, short_name(*own))))
            return true;
    return false;
}

bool is_local_host(const std::string &name) {
    // A copy, because the fqdn is filled in below and the shared object is const. The first pass
    // runs with it empty, which spares a resolver lookup when the host name or an address already
    // matches.
    ThisMachine self = this_machine();
    if (names_machine(name, self)) return true;
    self.fqdn = this_fqdn();
    return !self.fqdn.empty() && names_machine(name, self);
}

void merge_local_hosts(std::vector<HostEntry> &hosts, bool (*is_local)(const std::string &name)) {
    std::vector<HostEntry> out;
    out.reserve(hosts.size());
    // An index, with SIZE_MAX for no local host seen yet.
    size_t first = SIZE_MAX;  // in out
    int merged = 0;
    long slots = 0;
    for (HostEntry &h : hosts) {
        if (!is_local(h.name)) {
            out.push_back(std::move(h));
            continue;
        }
        merged++;
        slots += h.slots > 0 ? h.slots : 1;
        if (first == SIZE_MAX) {
            first = out.size();
            h.local = true;
            out.push_back(std::move(h));
        }
    }
    // A single local host keeps its own count, even 0, so a list without counts is still spread
    // evenly by place_ranks. When several merge, "localhost:2" and this machine's own name without
    // a count give 3.
    if (merged > 1) out[first].slots = int(std::min<long>(slots, MAX_SLOTS));
    hosts.swap(out);
}

} // namespace mpirun
