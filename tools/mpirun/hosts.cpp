// The host list and the placement of ranks on hosts.
#include "hosts.h"

#include "qvmp/boundedfile.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sstream>
#include <unistd.h>
#include <unordered_set>

namespace mpirun {
namespace {

constexpr size_t MAX_NAME = 255;
constexpr int MAX_SLOTS = 1 << 20;
// A host file is a list of names: a megabyte holds tens of thousands.
constexpr size_t MAX_HOST_FILE = 1u << 20;

// A host name is handed to the remote-start command as one argument: it may
// not look like an option nor hold blanks or shell characters.
bool valid_name(const std::string &n, std::string &why) {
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
    for (char c : n)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '@')) {
            why = "host name '" + n + "' holds '" + std::string(1, c) +
                  "' (letters, digits, '.', '-', '_' and '@' only)";
            return false;
        }
    return true;
}

// Adds a host unless listed already; seen holds the names so far, so a long
// list costs linear time.
bool add_host(std::vector<HostEntry> &out, std::unordered_set<std::string> &seen, HostEntry h, std::string &why) {
    if (!seen.insert(h.name).second) {
        why = "host '" + h.name + "' is listed twice";
        return false;
    }
    out.push_back(std::move(h));
    return true;
}

bool parse_slots(const std::string &t, int &slots) {
    if (t.empty() || t.size() > 9) return false;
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
    std::unordered_set<std::string> seen;
    size_t pos = 0;
    for (;;) {
        size_t comma = text.find(',', pos);
        HostEntry h;
        h.name = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        std::string why;
        if (!split_slots(h, why) || !valid_name(h.name, why) || !add_host(out, seen, h, why)) {
            error = "-hosts " + text + ": " + why;
            out.clear();
            return false;
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return true;
}

bool parse_host_file(const std::string &text, const std::string &what, std::vector<HostEntry> &out,
                     std::string &error) {
    out.clear();
    std::unordered_set<std::string> seen;
    std::istringstream in(text);
    std::string line;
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
        if (w.size() == 2 && h.name.find(':') != std::string::npos)
            return bad("expected 'host', 'host N', 'host:N' or 'host slots=N', found '" + line + "'");
        if (!split_slots(h, why) || !valid_name(h.name, why)) return bad(why);
        if (w.size() == 2) {
            std::string t = w[1].rfind("slots=", 0) == 0 ? w[1].substr(6) : w[1];
            if (!parse_slots(t, h.slots))
                return bad("bad slot count '" + w[1] + "' (1 to " + std::to_string(MAX_SLOTS) + ")");
        }
        if (!add_host(out, seen, h, why)) return bad(why);
    }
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
        any_slots = any_slots || h.slots > 0;
        total += h.slots > 0 ? h.slots : 1;
    }
    if (!any_slots) {
        for (size_t i = 0; i < n; i++) count[i] = np / long(n) + (long(i) < np % long(n) ? 1 : 0);
    } else if (np <= total) {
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
            count[i] = long(np) * (hosts[i].slots > 0 ? hosts[i].slots : 1) / total;
            given += count[i];
        }
        for (size_t i = 0; given < np; i = (i + 1) % n, given++) count[i]++;
    }
    int first = 0;
    for (size_t i = 0; i < n; i++) {
        if (count[i] == 0) continue;
        out.push_back(HostPlace{hosts[i].name, first, int(count[i])});
        first += int(count[i]);
    }
    return true;
}

bool is_local_address(uint32_t addr, const std::vector<uint32_t> &own) {
    if ((ntohl(addr) >> 24) == 127) return true;  // the loopback network
    return std::find(own.begin(), own.end(), addr) != own.end();
}

bool is_local_host(const std::string &name) {
    if (name == "localhost") return true;
    // A name written as an IPv4 address: one of this host's own.
    if (in_addr a{}; inet_pton(AF_INET, name.c_str(), &a) == 1) {
        std::vector<uint32_t> own;
        ifaddrs *ifa = nullptr;
        if (getifaddrs(&ifa) == 0) {
            for (ifaddrs *i = ifa; i; i = i->ifa_next)
                if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
                    own.push_back(reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
            freeifaddrs(ifa);
        }
        return is_local_address(a.s_addr, own);
    }
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return false;
    std::string self = buf;
    auto shortname = [](const std::string &s) { return s.substr(0, s.find('.')); };
    return name == self || (name.find('.') == std::string::npos && name == shortname(self));
}

} // namespace mpirun
