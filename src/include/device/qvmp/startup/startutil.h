// Start-up utilities: the MPI_NETADDR parser and the choice of the IPv4
// address a job of one publishes, file-name pattern expansion, the size of one
// shared-memory fragment, and two integer helpers of the collective set-up.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t QVMP_NETADDR_TEXT = 256; // each output text holds at most 255 characters

extern "C" {
// Each non-null output (QVMP_NETADDR_TEXT bytes) starts empty and keeps the
// last value an item gave it; longer texts are cut.  Always 0.
int qvmp_netaddr_parse(const char *text, char *launch_addr, char *rank_addr, char *launch_mask,
                  char *rank_mask);
// Chooses among the local IPv4 addresses (4 bytes each, network order) the one
// closest to addr within mask; 0 (out set when an address was kept) or -1.
int qvmp_select_ip(const uint32_t *local, int n, const char *addr, const char *mask, uint32_t *out);
// "%h" host, "%p" process id, "%r" n, "%%" percent; allocated, or null.
char *qvmp_expand_name(const char *pattern, int n);
int qvmp_fragsize(void);
int qvmp_log2ceil(int n);
int qvmp_lowbit(int x, int limit);
}

// The pure forms behind the two above that read the process and environment.
char *qvmp_expand_name_with(const char *pattern, int n, const char *host, long pid);
// value: VXMP_FRAGSIZE's text or null; l2: the cores' second-level cache in
// bytes, 0 when not known.
int qvmp_fragsize_for(const char *value, long pagesize, long l2);
