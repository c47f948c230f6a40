// The interconnect of a job: what carries messages between ranks of
// different hosts (and, with --rdma-local, between ranks of one host too).
//
// mpirun offers an RDMA interconnect when its library is installed beside
// the MPI library ($MPI_ROOT/lib): libibal.so for InfiniBand (IBAL),
// libmyriexpress.so for Myrinet MX.  TCP is always there.  Without --ic the
// best one installed is taken, in the order ibal, mx, tcp.
//
// The choice reaches the ranks through the control segment: the job's
// interconnect word (184), every rank's interconnect bits in its published
// record (equal non-zero bits make two ranks RDMA peers), the count of most
// RDMA peers (108), the sharing mode (68, 2 with --rdma-local: no rank shares
// memory, so every other rank of the host is an RDMA peer too) and a
// published record large enough for the device's own area from byte 128 on;
// and through the environment (where the device library lies).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace mpirun {

struct Options;

enum Interconnect : int { IC_DEFAULT = -1, IC_TCP = 0, IC_IBAL = 1, IC_MX = 2 };

// "ibal", "mx" or "tcp" (any case); false for anything else.
bool parse_ic(const char *text, int &ic);
const char *ic_name(int ic);
// Resolves the default and checks that an asked-for RDMA interconnect is
// installed under root ("" : the root could not be found); false with the
// reason.  --rdma-local needs an RDMA interconnect.
bool choose_ic(Options &o, const std::string &root, std::string &error);
// Whether ranks of this job talk over the RDMA device: an RDMA interconnect
// and either several hosts or --rdma-local.
bool rdma_in_use(const Options &o, bool several_hosts);
// The job's interconnect word, also every rank's interconnect bits: 0 when no
// RDMA device serves the job.
uint32_t ic_bits(const Options &o, bool several_hosts);
// Bytes of one published record.
uint32_t iproc_size(const Options &o, bool several_hosts);
// The count of most RDMA peers a rank of this host has, before the library
// adds its own host's ranks under --rdma-local: the ranks of other hosts.
uint32_t rdma_peers(const Options &o, bool several_hosts, uint32_t np, uint32_t local);
// Adds what the ranks need to load the device library, unless the user's
// environment already names it.
void ic_env(const Options &o, const std::string &root, std::vector<std::string> &env);

} // namespace mpirun
