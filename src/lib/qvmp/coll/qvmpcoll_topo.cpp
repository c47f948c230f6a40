// The collective topology of a communicator (extension slot 1), the flag
// blocks of its members and the shared collective areas of the job.
#include "qvmp/startup/comm_record.h"
#include "qvmp/alloc.h"
#include "qvmp/coll/colltopo.h"
#include "qvmp/coll/comm_ext.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/startup/hooks.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/platform.h"
#include "qvmp/startup/proc.h"
#include "qvmp/shm.h"
#include "qvmp/startup/startutil.h"
#include "qvmp/state.h"
#include "qvmp/util.h"
#include "qvmp/startup/world.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void **qvmp_colldata = nullptr;
}

using qvmp::hooks::messages;

namespace {

// Whether the own entry of qvmp_colldata is private memory (a job of one).
bool pouch_private = false;
// Whether the own entry has its pages: private memory, or a shared area
// after its first use (qvmp_coll_area_back).
bool pouch_backed = false;

// A scratch array from the library's allocator, freed on every way out.
template <typename T> struct Scratch {
    T *p = nullptr;
    explicit Scratch(size_t n) : p(static_cast<T *>(QVMP_CALLOC(n ? n : 1, sizeof(T)))) {}
    // Takes over a block made elsewhere with the library's allocator.
    static Scratch adopt(T *block) {
        Scratch s;
        s.p = block;
        return s;
    }
    ~Scratch() { QVMP_FREE(p); }
    Scratch(Scratch &&o) noexcept : p(o.release()) {}
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    T &operator[](size_t i) { return p[i]; }

  private:
    Scratch() = default;

  public:
    T *release() {
        T *r = p;
        p = nullptr;
        return r;
    }
};

const int32_t no_key[4] = {0, 0, 0, 0};
inline const int32_t *job_key(const qvmp_proc *p) { return p && p->world ? p->world->key : no_key; }
inline int host_id(const qvmp_proc *p) { return p ? p->shmdomain : 0; }
inline int node_id(const qvmp_proc *p) { return p ? p->locality : 0; }

bool same_host(const qvmp_proc *a, const qvmp_proc *b) {
    return std::memcmp(job_key(a), job_key(b), sizeof no_key) == 0 && host_id(a) == host_id(b);
}

// Moves v to the front of list[0..n), keeping the order of the others.
void move_to_front(int *list, int n, int v) {
    for (int i = n - 1; i > 0; i--) {
        if (list[i] == v) {
            list[i] = list[i - 1];
            list[i - 1] = v;
        }
    }
}

void set_level(qvmp_hcube &h, int count, int *ranks, int me) {
    h.count = count;
    h.ranks = ranks;
    h.myidx = -1;
    h.mylevel = -1;
    for (int i = 0; i < count; i++) {
        if (ranks[i] == me) {
            h.myidx = i;
            h.mylevel = qvmp_lowbit(i, qvmp_hcube_dim(count));
            break;
        }
    }
}

// The address here of a member's block at offset off of its slice, or null
// when the offset does not describe room inside a mapped slice.
void *in_slice(const qvmp_proc *p, long off, size_t len) {
    if (!p || !p->slice || off < 0) return nullptr;
    if (static_cast<unsigned long>(off) + len > qvmp_launch.slice_size) return nullptr;
    return static_cast<char *>(p->slice) + off;
}

// Flag-block exchange within the host: a binomial gather of (comm rank,
// offset) pairs toward the first member and a broadcast of the complete table
// back.  Failed transfers are counted and the first code kept; the exchange
// goes on so that the other members are not left waiting.
struct Exchange {
    int errors = 0;
    int first = 0;
    void note(int rc) {
        if (rc == 0) return;
        if (errors++ == 0) first = rc;
    }
};

int exchange_host(qvmp_comm *comm, const int *members, int m, int myrank, int myoffset, int *table,
                  Exchange &ex) {
    int p = -1;
    for (int i = 0; i < m; i++)
        if (members[i] == myrank) p = i;
    if (p < 0) qvmp_bug("collinit caller not in comm");
    const int full = 2 * m;
    int low = qvmp_lowbit(p, qvmp_hcube_dim(m)); // children are p + 2^k for k below it
    int filled = 0;
    for (int k = 0; k < low && p + (1 << k) < m; k++) {
        int room = full - 2 - filled, want = 2 << k;
        if (want > room) want = room;
        if (want <= 0) break;
        MPI_Status st;
        int rc = messages.recv(table + filled, want, MPI_INT, members[p + (1 << k)], 0, comm, &st);
        ex.note(rc);
        if (rc != 0) continue;
        int n = 0;
        if (messages.get_count(&st, MPI_INT, &n) != 0 || n < 0 || n > want) n = 0;
        n &= ~1;
        if (n == 0) qvmp_printf("qvmp_collinit: MPI_Get_count returned zero bytes");
        filled += n;
    }
    table[filled++] = myrank;
    table[filled++] = myoffset;
    int total = filled;
    if (p != 0) {
        int parent = members[p & (p - 1)];
        ex.note(messages.send(table, filled, MPI_INT, parent, 0, comm));
        MPI_Status st;
        int rc = messages.recv(table, full, MPI_INT, parent, 0, comm, &st);
        ex.note(rc);
        total = 0;
        if (rc == 0 && messages.get_count(&st, MPI_INT, &total) != 0) total = 0;
        if (total < 0 || total > full) total = 0;
        total &= ~1;
    }
    for (int k = low - 1; k >= 0; k--) {
        if (p + (1 << k) >= m) continue;
        ex.note(messages.send(table, total, MPI_INT, members[p + (1 << k)], 0, comm));
    }
    return total;
}

// Flag blocks of released records.  A member leaves a collective as soon as
// its own part is done (a child once it has stored its acknowledgement, a
// single-threaded process past the lockdown pass), and may then free the
// communicator and build the next one while a slower member of its host
// still waits on a word of its block.  Were the block handed to the next
// communicator (and zeroed) at once, that member would wait for ever, or
// store into the new communicator's words.  So every release of a record
// adds one to the released word of each block the record knows, its own
// included, after its last access to them; the owner sets its block aside
// and frees it once that word counts every member that holds it.  A member
// still inside a collective of the communicator has not released it, so no
// block is freed under its loads or stores.
struct Retired {
    int32_t *block;
    int32_t holders;
};
Retired *retired = nullptr;
int nretired = 0, capretired = 0;

int32_t *released_word(int32_t *block) { return block + QVMP_FLAGBLOCK_RELEASED; }

bool all_released(int32_t *block, int32_t holders) {
    return __atomic_load_n(released_word(block), __ATOMIC_ACQUIRE) >= holders;
}

// Frees the blocks set aside that every holder has released.
void sweep_retired() {
    for (int i = 0; i < nretired;) {
        if (all_released(retired[i].block, retired[i].holders)) {
            qvmp_shfree(retired[i].block);
            retired[i] = retired[--nretired];
        } else {
            i++;
        }
    }
}

// The own block, once its record is released: freed at once when every
// holder has released it, else set aside.  A block that cannot be recorded
// stays allocated for good: a few bytes lost rather than a block freed
// under a reader.
void retire_block(int32_t *block, int32_t holders) {
    if (all_released(block, holders)) {
        qvmp_shfree(block);
        return;
    }
    if (nretired == capretired) {
        const int cap = capretired ? 2 * capretired : 16;
        auto *grown = static_cast<Retired *>(QVMP_REALLOC(retired, sizeof(Retired) * size_t(cap)));
        if (!grown) return;
        retired = grown;
        capretired = cap;
    }
    retired[nretired++] = {block, holders};
}

// A record's release of the flag blocks it knows: one more release counted
// in each, and the own block retired with the number of members that may
// hold it (its host's members once the table was exchanged, else itself).
void release_blocks(qvmp_colltopo *t, int32_t holders) {
    if (t->flagwords)
        for (int r = 0; r < t->size; r++)
            if (t->flagwords[r] && t->flagwords[r] != t->myflag)
                __atomic_fetch_add(released_word(t->flagwords[r]), 1, __ATOMIC_RELEASE);
    if (t->myflag) {
        __atomic_fetch_add(released_word(t->myflag), 1, __ATOMIC_RELEASE);
        retire_block(t->myflag, holders);
        t->myflag = nullptr;
    }
}

// A flag block followed by the communicator's own collective area.
constexpr int kBlockAndArea = QVMP_FLAGBLOCK_BYTES + QVMP_COLLDATA_SIZE;

// The areas of their own that the members of the host give the
// communicator, read from their flag blocks once these are all known.  An
// area that does not lie inside its owner's slice is an inconsistency: the
// owner writes there, so nobody may read its process's area instead.
// 0, 144, or 16 after a printed line.
int find_areas(qvmp_colltopo *t, const qvmp_comm *comm, const int *table, int total) {
    auto follows = [](const int32_t *block) {
        return __atomic_load_n(block + QVMP_FLAGBLOCK_OWNAREA, __ATOMIC_ACQUIRE) == 1;
    };
    bool any = follows(t->myflag);
    for (int r = 0; r < comm->size && !any; r++) any = t->flagwords[r] && follows(t->flagwords[r]);
    if (!any) return 0;
    t->areas = static_cast<char **>(QVMP_CALLOC(size_t(comm->size), sizeof(char *)));
    if (!t->areas) return QVMP_ERR_MALLOC;
    if (follows(t->myflag)) t->areas[comm->rank] = reinterpret_cast<char *>(t->myflag) + QVMP_FLAGBLOCK_BYTES;
    for (int i = 0; i + 1 < total; i += 2) {
        const int r = table[i], off = table[i + 1];
        if (r < 0 || r >= comm->size || r == comm->rank || !t->flagwords[r] || !follows(t->flagwords[r]))
            continue;
        auto *b = static_cast<char *>(in_slice(comm->procs[r], off, kBlockAndArea));
        if (!b) {
            qvmp_printf("qvmp_collinit: the collective area of rank %d at %d lies outside its slice",
                        r, off);
            return QVMP_ERR_INTERN;
        }
        t->areas[r] = b + QVMP_FLAGBLOCK_BYTES;
    }
    return 0;
}

// The members of the own host, every one of which holds the own block once
// the exchange has succeeded.
int32_t host_members(const qvmp_colltopo *t) {
    return t->hostcount && t->myhost >= 0 && t->myhost < t->nhosts ? t->hostcount[t->myhost] : 1;
}

// The class so far after one more member reached by method.
int collic_fold(int cls, int method, uint32_t icbits) {
    using namespace qvmp::ctl;
    int code;
    switch (method) {
    case QVMP_METHOD_RDMA:
    case QVMP_METHOD_RDMA_LAZY: code = (icbits & IC_BIT_IBAL) ? 9 : (icbits & IC_BIT_GM) ? 5 : 3; break;
    case QVMP_METHOD_TCP:
    case QVMP_METHOD_DAEMON: code = 2; break;
    case QVMP_METHOD_CTLNET: code = 4; break;
    case QVMP_METHOD_RDMA_MATCH: code = (icbits & IC_BIT_MX) ? 5 : 3; break;
    default: return cls; // shared memory (and a peer not connected) keep the class
    }
    return cls == 0 || cls == code ? code : 2;
}

} // namespace

extern "C" {

int qvmp_hcube_dim(int n) {
    if (n <= 0) return -1;
    int d = 0;
    while ((1L << d) < n) d++;
    return d;
}

int qvmp_hcube_topbit(int value, int count) {
    if (count <= 0) return -1;
    for (int b = (count < 32 ? count : 32) - 1; b >= 0; b--)
        if ((static_cast<unsigned>(value) >> b) & 1u) return b;
    return -1;
}

int qvmp_collinit_cmp(const void *a, const void *b) {
    const auto *x = static_cast<const qvmp_collpair *>(a);
    const auto *y = static_cast<const qvmp_collpair *>(b);
    const int32_t *kx = job_key(x->proc), *ky = job_key(y->proc);
    for (int i = 0; i < 4; i++)
        if (kx[i] != ky[i]) return kx[i] < ky[i] ? -1 : 1;
    if (host_id(x->proc) != host_id(y->proc)) return host_id(x->proc) < host_id(y->proc) ? -1 : 1;
    if (node_id(x->proc) != node_id(y->proc)) return node_id(x->proc) < node_id(y->proc) ? -1 : 1;
    return x->rank < y->rank ? -1 : x->rank > y->rank;
}

void *qvmp_coll_malloc(size_t size) { return QVMP_MALLOC(size); }
void *qvmp_coll_realloc(void *p, size_t size) { return QVMP_REALLOC(p, size); }
void qvmp_coll_free(void *p) {
    if (p) QVMP_FREE(p);
}

} // extern "C"

void qvmp_colltopo_release(qvmp_colltopo *t) {
    if (!t) return;
    QVMP_FREE(t->flagwords);
    QVMP_FREE(t->areas);
    // the host rank lists and the counts are one block that starts with the
    // first host's list
    if (t->hostranks) QVMP_FREE(t->hostranks[0]);
    QVMP_FREE(t->hostranks);
    QVMP_FREE(t);
}

int qvmp_colltopo_build(int size, int myrank, qvmp_proc *const *procs, qvmp_colltopo **out,
                        int **host_members, int *nhost_members) {
    *out = nullptr;
    if (host_members) *host_members = nullptr;
    if (nhost_members) *nhost_members = 0;
    const size_t n = static_cast<size_t>(size);

    Scratch<qvmp_collpair> pairs(n);
    Scratch<int> host_of(n), node_of(n), hosthead(n), nodehead(n), mynode_list(n), myhost_list(n);
    if (!pairs.p || !host_of.p || !node_of.p || !hosthead.p || !nodehead.p || !mynode_list.p ||
        !myhost_list.p)
        return QVMP_ERR_MALLOC;
    for (int r = 0; r < size; r++) pairs[r] = {r, procs[r]};
    qvmp_sort(pairs.p, n, sizeof(qvmp_collpair), qvmp_collinit_cmp);

    // Group the sorted members: hosts (job key and host id), nodes inside them.
    int nhosts = 0, nnodes = 0;
    for (int i = 0; i < size; i++) {
        const qvmp_proc *cur = pairs[i].proc, *prev = i ? pairs[i - 1].proc : nullptr;
        bool newhost = i == 0 || !same_host(prev, cur);
        bool newnode = newhost || node_id(prev) != node_id(cur);
        if (newhost) hosthead[nhosts++] = pairs[i].rank;
        if (newnode) nnodes++;
        host_of[pairs[i].rank] = nhosts - 1;
        node_of[pairs[i].rank] = nnodes - 1;
    }
    const int myhost_idx = myrank >= 0 && myrank < size ? host_of[myrank] : -1;
    const int mynode_idx = myrank >= 0 && myrank < size ? node_of[myrank] : -1;
    int nlocal = 0, nmynodes = 0, nhostmembers = 0, lastnode = -1;
    for (int i = 0; i < size; i++) {
        int r = pairs[i].rank;
        if (host_of[r] != myhost_idx) continue;
        myhost_list[nhostmembers++] = r;
        if (node_of[r] != lastnode) {
            nodehead[nmynodes++] = r;
            lastnode = node_of[r];
        }
        if (node_of[r] == mynode_idx) mynode_list[nlocal++] = r;
    }
    if (nlocal < 1 || nmynodes < 1 || nhosts < 1)
        qvmp_bug("#local %d, #nodes %d, #hosts %d: group size %d", nlocal, nmynodes, nhosts, size);

    int listlen = nlocal + nmynodes + nhosts;
    if (listlen & 1) listlen++;
    const size_t stride = qvmp_colltopo_stride(listlen);
    size_t bytes = sizeof(qvmp_colltopo) + stride * n + 2 * n * sizeof(int);
    auto *t = static_cast<qvmp_colltopo *>(QVMP_CALLOC(1, bytes));
    if (!t) return QVMP_ERR_MALLOC;
    t->layouts = reinterpret_cast<char *>(t + 1);
    int *identity = reinterpret_cast<int *>(t->layouts + stride * n);
    t->tags = identity + n;
    t->size = size;
    t->nhosts = nhosts;
    t->listlen = listlen;
    t->dim = qvmp_hcube_dim(size);
    t->line_seen_rank = -1;
    for (int r = 0; r < size; r++) {
        identity[r] = r;
        t->tags[r] = host_of[r] != myhost_idx   ? QVMP_TAG_REMOTE
                     : node_of[r] != mynode_idx ? QVMP_TAG_HOST
                                                : QVMP_TAG_NODE;
    }
    t->flat = {size, myrank, qvmp_lowbit(myrank, t->dim), identity};

    for (int root = 0; root < size; root++) {
        qvmp_colllayout *l = qvmp_colltopo_layout(t, root);
        int *local = reinterpret_cast<int *>(l + 1), *node = local + nlocal,
            *host = node + nmynodes;
        std::memcpy(local, mynode_list.p, sizeof(int) * size_t(nlocal));
        if (node_of[root] == mynode_idx) move_to_front(local, nlocal, root);
        std::memcpy(node, nodehead.p, sizeof(int) * size_t(nmynodes));
        if (host_of[root] == myhost_idx) {
            for (int i = 0; i < nmynodes; i++)
                if (node_of[node[i]] == node_of[root]) node[i] = root;
            move_to_front(node, nmynodes, root);
        }
        std::memcpy(host, hosthead.p, sizeof(int) * size_t(nhosts));
        host[host_of[root]] = root;
        move_to_front(host, nhosts, root);
        set_level(l->local, nlocal, local, myrank);
        set_level(l->node, nmynodes, node, myrank);
        set_level(l->host, nhosts, host, myrank);
    }
    t->cur_root = pairs[0].rank;
    t->cur = qvmp_colltopo_layout(t, t->cur_root);
    t->leader = t->cur->node.ranks[0];

    t->flagwords = static_cast<int32_t **>(QVMP_CALLOC(n, sizeof(int32_t *)));
    t->hostranks = static_cast<int **>(QVMP_CALLOC(size_t(nhosts), sizeof(int *)));
    int *lists = static_cast<int *>(QVMP_MALLOC(sizeof(int) * (n + size_t(nhosts))));
    if (!t->flagwords || !t->hostranks || !lists) {
        QVMP_FREE(lists);
        QVMP_FREE(t->hostranks);
        t->hostranks = nullptr;
        qvmp_colltopo_release(t);
        return QVMP_ERR_MALLOC;
    }
    // Hosts in the order of root 0's host list, each with its ranks ascending.
    t->hostcount = lists + n;
    const qvmp_hcube &h0 = qvmp_colltopo_layout(t, 0)->host;
    int *next = lists;
    for (int j = 0; j < nhosts; j++) {
        int hidx = host_of[h0.ranks[j]];
        t->hostranks[j] = next;
        for (int a = 0; a < size; a++)
            if (host_of[a] == hidx) *next++ = a;
        t->hostcount[j] = static_cast<int>(next - t->hostranks[j]);
        if (hidx == myhost_idx) t->myhost = j;
    }

    if (host_members) {
        *host_members = myhost_list.release();
        if (nhost_members) *nhost_members = nhostmembers;
    }
    *out = t;
    return 0;
}

extern "C" {

int qvmp_collinit(qvmp_comm *comm) {
    if (comm->flags & QVMP_COMM_INTER) qvmp_bug("intercomm collinit");
    // a record left from an earlier set-up is released, not leaked
    if (auto *old =
            comm->ext ? static_cast<qvmp_colltopo *>(qvmp_comm_ext_get(1, comm)) : nullptr) {
        qvmp::hooks::areas.drain(old);
        release_blocks(old, host_members(old));
        qvmp_colltopo_release(old);
    }
    sweep_retired();
    if (int rc = qvmp_comm_ext_set(1, comm, nullptr)) return rc;
    if (comm->size < 2) return 0;
    if (comm->rank < 0 || comm->rank >= comm->size) qvmp_bug("collinit caller not in comm");

    qvmp_colltopo *t = nullptr;
    int *members = nullptr, m = 0;
    if (int rc = qvmp_colltopo_build(comm->size, comm->rank, comm->procs, &t, &members, &m))
        return rc;
    Scratch<int> member_list = Scratch<int>::adopt(members);
    if (int rc = qvmp_comm_ext_set(1, comm, t)) {
        qvmp_colltopo_release(t);
        return rc;
    }

    // The own flag block, unless flag blocks are off (a job of one, or
    // high-availability mode, where members may disappear); at thread level
    // 3 with the communicator's own area after it where the heap has room.
    // The process's area comes first: the communicators built before it
    // (the world's) use it, and no own area can leave it without room.
    const qvmp_proc *own = comm->procs[comm->rank];
    int myoffset = -1;
    if (!qvmp_launch.job_of_one && !qvmp_hamode) {
        const bool own_area = qvmp_threadlevel == MPI_THREAD_MULTIPLE && qvmp_colldata;
        if (own_area) t->myflag = static_cast<int32_t *>(qvmp_shmalloc(kBlockAndArea, 64));
        if (own_area && !t->myflag && qvmp_flags.debug)
            qvmp_printf("qvmp_collinit: no room for a collective area of the communicator's own "
                        "(%d bytes): the process's area serves it",
                        kBlockAndArea);
        const bool area_follows = t->myflag != nullptr;
        if (!t->myflag) t->myflag = static_cast<int32_t *>(qvmp_shmalloc(QVMP_FLAGBLOCK_BYTES, 64));
        if (!t->myflag) {
            qvmp_comm_ext_set(1, comm, nullptr);
            qvmp_colltopo_release(t);
            qvmp_printf("Can not allocate %d bytes shared memory", QVMP_FLAGBLOCK_BYTES);
            return QVMP_ERR_NO_MEM;
        }
        std::memset(t->myflag, 0, QVMP_FLAGBLOCK_BYTES);
        t->myflag[QVMP_FLAGBLOCK_OWNAREA] = area_follows ? 1 : 0;
        if (own && own->slice)
            myoffset = static_cast<int>(reinterpret_cast<char *>(t->myflag) -
                                        static_cast<char *>(own->slice));
    }

    Scratch<int> table(2 * size_t(m));
    if (!table.p) {
        // every member of the host waits for this one: fail the whole host
        qvmp_comm_ext_set(1, comm, nullptr);
        release_blocks(t, 1);
        qvmp_colltopo_release(t);
        return QVMP_ERR_MALLOC;
    }
    Exchange ex;
    int total = exchange_host(comm, member_list.p, m, comm->rank, myoffset, table.p, ex);

    if (qvmp_hamode) {
        int count = ex.errors;
        for (int j = 1; j < comm->size; j++) {
            int in = 0;
            MPI_Status st;
            int rc =
                messages.sendrecv(&ex.errors, 1, MPI_INT, (comm->rank + j) % comm->size, 0, &in, 1,
                              MPI_INT, (comm->rank - j + comm->size) % comm->size, 0, comm, &st);
            if (rc != 0) {
                if (ex.first == 0) ex.first = rc;
                count++;
            } else if (in > 0) {
                count += in;
            }
        }
        ex.errors = count;
    }

    // Every member of the host must be described by a valid block.
    if (ex.errors == 0 && t->myflag) {
        t->flagwords[comm->rank] = t->myflag;
        for (int i = 0; i + 1 < total; i += 2) {
            int r = table[size_t(i)], off = table[size_t(i) + 1];
            if (r < 0 || r >= comm->size || t->tags[r] == QVMP_TAG_REMOTE || r == comm->rank)
                continue;
            t->flagwords[r] = static_cast<int32_t *>(in_slice(comm->procs[r], off, QVMP_FLAGBLOCK_BYTES));
        }
        if (int rc = find_areas(t, comm, table.p, total)) ex.note(rc);
        for (int i = 0; i < m; i++) {
            if (!t->flagwords[member_list[size_t(i)]]) {
                qvmp_printf("qvmp_collinit: no usable flag block for rank %d",
                            member_list[size_t(i)]);
                ex.note(QVMP_ERR_INTERN);
                break;
            }
        }
    }
    if (ex.errors != 0) {
        qvmp_comm_ext_set(1, comm, nullptr);
        release_blocks(t, host_members(t));
        qvmp_colltopo_release(t);
        return ex.first;
    }
    return 0;
}

int qvmp_collfree(qvmp_comm *comm) {
    qvmp_colltopo *t = nullptr;
    if (!(comm->flags & QVMP_COMM_INTER) && comm->ext) {
        t = static_cast<qvmp_colltopo *>(qvmp_comm_ext_get(1, comm));
        if (int rc = qvmp_comm_ext_set(1, comm, nullptr)) return rc;
        if (int rc = qvmp_comm_ext_set(2, comm, nullptr)) return rc;
    }
    qvmp_comm_ext_destroy(&comm->ext);
    if (t) {
        qvmp::hooks::areas.drain(t);
        release_blocks(t, host_members(t));
        qvmp_colltopo_release(t);
    }
    sweep_retired();
    return 0;
}

int qvmp_coll_multihost(qvmp_comm *comm) {
    auto *t = comm ? static_cast<qvmp_colltopo *>(qvmp_comm_ext_get(1, comm)) : nullptr;
    return t && t->cur->host.count > 1;
}

int qvmp_coll_multinode(qvmp_comm *comm) {
    auto *t = comm ? static_cast<qvmp_colltopo *>(qvmp_comm_ext_get(1, comm)) : nullptr;
    return t && t->cur->node.count > 1;
}

int qvmp_coll_dump(qvmp_comm *comm) {
    auto *t = comm ? static_cast<qvmp_colltopo *>(qvmp_comm_ext_get(1, comm)) : nullptr;
    if (!t) return 0;
    std::printf("\n%d:%d, local rank %d, size %d, dim %d\n", qvmp_mycwid, qvmp_myrank, comm->rank,
                comm->size, t->dim);
    const struct {
        const char *name;
        const qvmp_hcube &h;
    } levels[] = {{"host", t->cur->host}, {"node", t->cur->node}, {"local", t->cur->local}};
    for (const auto &lv : levels) {
        std::printf("%s h-cube: #procs %d, dim %d, root %d, rank %d\n", lv.name, lv.h.count,
                    qvmp_hcube_dim(lv.h.count), 0, lv.h.myidx);
        for (int i = 0; i < lv.h.count; i++) std::printf("[%d]", lv.h.ranks[i]);
        std::printf("\n");
    }
    std::printf("flags : ");
    for (int r = 0; r < comm->size; r++) {
        if (t->flagwords[r])
            std::printf("[0x%lx]",
                        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(t->flagwords[r])));
        else
            std::printf("[NULL]");
    }
    std::printf("\n");
    return 0;
}

int qvmp_coll_interconnect_class(const int *methods, int n, uint32_t icbits) {
    int cls = 0;
    for (int i = 0; i < n; i++) cls = collic_fold(cls, methods[i], icbits);
    return cls ? cls : 3;
}

int qvmp_cpuinfo_processors(const char *path) {
    FILE *f = std::fopen(path, "r");
    if (!f) return -1;
    int n = 0;
    char *line = nullptr;
    size_t cap = 0;
    static const char word[] = "processor";
    while (getline(&line, &cap, f) > 0) {
        size_t i = 0;
        while (word[i] && line[i] && std::tolower(static_cast<unsigned char>(line[i])) == word[i]) i++;
        if (!word[i]) n++;
    }
    std::free(line);
    std::fclose(f);
    return n;
}

void qvmp_coll_interconnect(qvmp_comm *comm, int32_t result[QVMP_COLLIC_WORDS]) {
    for (int i = 0; i < QVMP_COLLIC_WORDS; i++) result[i] = 0;
    uint32_t icbits = 0;
    if (qvmp_shmem.ctl) icbits = qvmp::ctl::getu32(qvmp_shmem.ctl, qvmp::ctl::IC_BITS);
    int cls = 0;
    const int n = comm && comm->procs ? comm->size : 0;
    for (int i = 0; i < n; i++)
        if (comm->procs[i]) cls = collic_fold(cls, comm->procs[i]->method, icbits);
    result[QVMP_COLLIC_CLASS] = cls ? cls : 3;
    // The processors are counted once per process.
    static int ncpus = -2;
    if (ncpus == -2) ncpus = qvmp_cpuinfo_processors("/proc/cpuinfo");
    result[QVMP_COLLIC_NCPUS] = ncpus > 0 ? ncpus : 0;
}

int qvmp_comm_makepouch(void) {
    qvmp_comm *world = &qvmp_comm_world;
    const int n = world->size, me = world->rank;
    if (n < 1 || me < 0 || me >= n) return QVMP_ERR_INTERN;
    qvmp_colldata = static_cast<void **>(QVMP_CALLOC(size_t(n), sizeof(void *)));
    if (!qvmp_colldata) return QVMP_ERR_MALLOC;

    if (qvmp_launch.job_of_one) {
        void *area = QVMP_MALLOC(QVMP_COLLDATA_SIZE);
        if (!area) {
            qvmp_printf("Can not allocate %d bytes", QVMP_COLLDATA_SIZE);
            QVMP_FREE(qvmp_colldata);
            qvmp_colldata = nullptr;
            return QVMP_ERR_NO_MEM;
        }
        pouch_private = pouch_backed = true;
        qvmp_colldata[me] = area;
        return 0;
    }

    // The area's pages come at its first use; mpirun has counted them in the
    // room it found in /dev/shm.
    long page = qvmp_getpagesize();
    void *area = qvmp_shmalloc_unbacked(QVMP_COLLDATA_SIZE, page > 0 ? size_t(page) : 4096);
    if (!area) {
        qvmp_printf("Can not allocate %d bytes shared memory", QVMP_COLLDATA_SIZE);
        qvmp_printf("Using MPI_SHMEMSIZE/MPI_SHMEMCNTL to increase the size");
        QVMP_FREE(qvmp_colldata);
        qvmp_colldata = nullptr;
        return QVMP_ERR_NO_MEM;
    }
    pouch_private = pouch_backed = false;
    const qvmp_proc *own = world->procs[me];
    int myoffset =
        own && own->slice
            ? static_cast<int>(static_cast<char *>(area) - static_cast<char *>(own->slice))
            : -1;

    // The areas travel inside the host only: the ranks that reach this one
    // through shared memory gather their (rank, offset) pairs along a
    // binomial tree and get the whole table back, so the exchange takes
    // rounds in the logarithm of the host's ranks, not one per peer.  An
    // offset that does not describe a whole area inside the peer's mapped
    // slice is refused after the exchange, so that no peer is left waiting.
    Scratch<int> members{size_t(n)}, table{2 * size_t(n)};
    int m = 0, first = 0, refused = -1;
    if (!members.p || !table.p) first = QVMP_ERR_MALLOC; // MPI_Init ends this rank, and the job
    for (int j = 0; first == 0 && j < n; j++) {
        const qvmp_proc *p = world->procs[j];
        if (j == me || (p && p->method == QVMP_METHOD_SHM)) members[size_t(m++)] = j;
    }
    if (m > 1) {
        Exchange ex;
        const int total = exchange_host(world, members.p, m, me, myoffset, table.p, ex);
        first = ex.first;
        for (int i = 0; first == 0 && i + 1 < total; i += 2) {
            const int j = table[size_t(i)], off = table[size_t(i) + 1];
            if (j < 0 || j >= n || j == me) continue;
            const qvmp_proc *p = world->procs[j];
            if (!p || p->method != QVMP_METHOD_SHM) continue;
            qvmp_colldata[j] = in_slice(p, off, QVMP_COLLDATA_SIZE);
            if (!qvmp_colldata[j] && refused < 0) refused = j;
        }
        if (first == 0 && refused >= 0) {
            qvmp_printf("Collective data area of rank %d lies outside its shared slice", refused);
            first = QVMP_ERR_INTERN;
        }
        // every shared-memory peer must have answered
        for (int i = 0; first == 0 && i < m; i++) {
            const int j = members[size_t(i)];
            if (j != me && !qvmp_colldata[j]) {
                qvmp_printf("No collective data area from rank %d", j);
                first = QVMP_ERR_INTERN;
            }
        }
    }
    if (first != 0) {
        qvmp_shfree(area);
        QVMP_FREE(qvmp_colldata);
        qvmp_colldata = nullptr;
        return first;
    }
    qvmp_colldata[me] = area;
    return 0;
}

int qvmp_coll_area_back(void) {
    if (pouch_backed || !qvmp_colldata) return 0;
    const int me = qvmp_comm_world.rank;
    if (me < 0 || me >= qvmp_comm_world.size || !qvmp_colldata[me]) return 0;
    if (int rc = qvmp_shm_back(qvmp_colldata[me], QVMP_COLLDATA_SIZE, "the collective area")) return rc;
    pouch_backed = true;
    return 0;
}

void qvmp_comm_freepouch(void) {
    // the blocks still set aside go with their slices
    QVMP_FREE(retired);
    retired = nullptr;
    nretired = capretired = 0;
    if (!qvmp_colldata) return;
    int me = qvmp_comm_world.rank;
    if (pouch_private && me >= 0 && me < qvmp_comm_world.size) QVMP_FREE(qvmp_colldata[me]);
    pouch_private = pouch_backed = false;
    QVMP_FREE(qvmp_colldata);
    qvmp_colldata = nullptr;
}

} // extern "C"
