// Jobs across several hosts: the host list, the placement of ranks on hosts,
// and the two sides of a several-host job (mpirun as the coordinator, and the
// host daemon that mpirun starts on every host through the remote-start
// command).
//
// Placement is in blocks: every host takes a contiguous run of world ranks,
// hosts in the order listed.  With slot counts a host takes up to its slots
// (more in proportion when the ranks outnumber all slots); without them the
// ranks are spread evenly, the first hosts taking one more when they do not
// divide.  A host that gets no rank takes no part in the job.
//
// Names of the machine mpirun runs on are one host, however many of them the
// list holds: they are merged (merge_local_hosts) before placement, and a
// list that names only this machine runs as a job of one host (no daemon:
// rank 0 reads mpirun's input as it does without a list).  Hosts that
// tests simulate on one machine (network namespaces reached through --rsh)
// have names of their own and stay apart.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace mpirun {

struct Options;
struct Sizing;

struct HostEntry {
    std::string name;
    int slots = 0;       // 0: not given
    bool local = false;  // this machine (merge_local_hosts)
};

struct HostPlace {
    std::string name;
    int first = 0;   // world rank of its first rank
    int nranks = 0;
    bool local = false;  // this machine: its daemon starts without the remote-start command
};

// "-hosts a,b,c": names separated by commas.  A name listed again is one
// host, in the place of its first listing, with the slots of all (a listing
// without a count counting one): "a,a" is "a:2".
bool parse_host_list(const std::string &text, std::vector<HostEntry> &out, std::string &error);
// A host file: one host a line, "name", "name N" or "name slots=N"; blank
// lines and text after '#' are ignored; a name on several lines merges as in
// a list.  `what` names the file in errors.
bool parse_host_file(const std::string &text, const std::string &what, std::vector<HostEntry> &out,
                     std::string &error);
bool read_host_file(const std::string &path, std::vector<HostEntry> &out, std::string &error);
// Hosts with at least one rank, in list order.
bool place_ranks(const std::vector<HostEntry> &hosts, int np, std::vector<HostPlace> &out, std::string &error);
// What names the machine a process runs on: its host name (gethostname),
// its fully qualified name (the canonical name of the host name; may be
// empty) and the IPv4 addresses of its interfaces (network order).
struct ThisMachine {
    std::string name, fqdn;
    std::vector<uint32_t> addrs;
};
// Whether a listed name is that machine: "localhost", its host name or fully
// qualified name (letter case aside), the short form of either when the name
// has no dot, an address of the loopback network or of one of its
// interfaces.
bool names_machine(const std::string &name, const ThisMachine &self);
// names_machine for the machine this process runs on.  The fully qualified
// name is looked up only when nothing else has matched.
bool is_local_host(const std::string &name);
// Whether an IPv4 address (network order) is this host's: the loopback
// network, or one of own (the addresses of its interfaces).
bool is_local_address(uint32_t addr, const std::vector<uint32_t> &own);
// Marks the hosts that is_local says are this machine and merges them into
// the first of them, which takes the slots of all (each that gives none
// counting one, as in placement) when there were several; the other hosts
// keep their order.
void merge_local_hosts(std::vector<HostEntry> &hosts, bool (*is_local)(const std::string &name));

// The job's hosts as the host daemons know them once all have started.
struct HostInfo {
    std::string name;
    int first = 0, nranks = 0;
    uint32_t ipv4 = 0;  // network order
    int32_t pid = 0;    // the host daemon
    int32_t port = 0;   // the daemon's listening port (the daemons' mesh)
};
struct HostTable {
    std::vector<HostInfo> hosts;
    int self = 0;                  // this daemon's host
    int world = 0;                 // ranks in the job
    uint32_t key[3] = {0, 0, 0};   // world key words
    unsigned char connect_key[16] = {};
};

// mpirun's side: starts the daemons, carries records and output, gathers the
// exit status.  Never returns.
[[noreturn]] void run_hosts_job(const Options &o, const Sizing &s, const std::string &jobid,
                                const std::vector<std::string> &env);
// The host daemon ("mpirun --host-daemon"), talking to mpirun on its standard
// input and output.  Never returns.
[[noreturn]] void run_host_daemon();

} // namespace mpirun
