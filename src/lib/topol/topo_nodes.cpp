// The typed list cells of the rank reordering, and the bisection of a
// communication graph into two parts of prescribed sizes: greedy growth of
// the carved-out part, then Kernighan-Lin passes that swap pairs of vertices
// while that lowers the number of edges between the parts.
#include "qvmp/alloc.h"
#include "qvmp/errors.h"
#include "qvmp/topo_reorder.h"
#include "qvmp/util.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace qvmp::topo {

// Zero bytes are requested as one, so a null result always means failure. Callers in this file use
// the memory without testing it.
void *alloc_or_die(size_t bytes) {
    void *p = QVMP_MALLOC(bytes ? bytes : 1);
    if (!p) qvmp_bug("malloc failed: %s", std::strerror(errno));
    return p;
}

namespace {

template <typename T> T *alloc_n(size_t n) { return static_cast<T *>(alloc_or_die(sizeof(T) * n)); }

// Deep copy: nested lists, vectors and vertices get their own memory, while plain integer cells
// are copied by value. tail points at the link to fill next, which keeps the order of the source.
Cell *copy_list(const Cell *list) {
    Cell *head = nullptr, **tail = &head;
    for (const Cell *c = list; c; c = c->next) {
        Value v = c->value;
        switch (c->kind) {
        case CELL_LIST:
            v = Value(copy_list(c->value.list));
            break;
        case CELL_VECTOR: {
            const Vector *src = c->value.vec;
            auto *vec = alloc_n<Vector>(1);
            vec->count = src->count;
            // A negative count is copied as it stands but treated as zero for the data, so no ints
            // are copied.
            vec->data = alloc_n<int>(static_cast<size_t>(src->count > 0 ? src->count : 0));
            if (src->count > 0) std::memcpy(vec->data, src->data, sizeof(int) * size_t(src->count));
            v = Value(vec);
            break;
        }
        case CELL_VERTEX: {
            const Vertex *src = c->value.vtx;
            auto *vx = alloc_n<Vertex>(1);
            *vx = *src;
            // The struct copy duplicated the list pointers. Without these two copies both vertices
            // would own the same lists, and free_nodes would release them twice.
            vx->internal = copy_list(src->internal);
            vx->external = copy_list(src->external);
            v = Value(vx);
            break;
        }
        default:
            break;
        }
        *tail = new_cell(c->kind, v, nullptr);
        tail = &(*tail)->next;
    }
    return head;
}

// Sorting through qvmp_sort, made stable by the original position.
struct CellAt {
    Cell *cell;
    int pos;
};

// Equal cells fall back on their original positions, which are all different, so the result does
// not depend on how qvmp_sort treats ties. The kind of the first cell decides how both values are
// read.
int cell_order(const void *x, const void *y) {
    const auto *a = static_cast<const CellAt *>(x);
    const auto *b = static_cast<const CellAt *>(y);
    int r = compare(a->cell->kind, a->cell->value, b->cell->value);
    if (r != 0) return r;
    return (a->pos > b->pos) - (a->pos < b->pos);
}

struct VertexAt {
    Vertex *v;
    int pos;
};

// Larger gain first; equal gains keep list order.
int gain_order(const void *x, const void *y) {
    const auto *a = static_cast<const VertexAt *>(x);
    const auto *b = static_cast<const VertexAt *>(y);
    if (a->v->gain != b->v->gain) return a->v->gain > b->v->gain ? -1 : 1;
    return (a->pos > b->pos) - (a->pos < b->pos);
}

// Reads value.i without looking at the cell's kind, so it is meant for neighbour lists of integer
// cells.
bool has_id(const Cell *list, int id) {
    for (const Cell *c = list; c; c = c->next)
        if (c->value.i == id) return true;
    return false;
}

void push(Cell **list, Cell *c) {
    c->next = *list;
    *list = c;
}

// Moves the cell naming id from *from to the front of *to; false when *from
// has none.
bool move_entry(Cell **from, Cell **to, int id) {
    // find_to_front leaves the match at the head, so taking it off is just a step to c->next. One
    // cell moves per call: if id is listed twice, the second entry stays behind.
    Cell *c = find_to_front(from, CELL_INT, Value(id));
    if (!c) return false;
    *from = c->next;
    push(to, c);
    return true;
}

// The state of one bisection: the two parts and, by vertex id, each
// vertex and the part it is in.
constexpr char IN_NONE = 0, IN_A = 1, IN_B = 2;

// Keeps two views of the same partition, the lists a and b and the part table, and both have to
// change together.
struct Bisection {
    Cell *a = nullptr;
    Cell *b = nullptr;
    int nid = 0;              // one more than the largest id
    Vertex **by_id = nullptr;
    char *part = nullptr;

    // Both lookups accept ids outside the table, so a neighbour that is not a vertex of this graph
    // reads as null or IN_NONE and is passed over.
    Vertex *vertex(int id) const { return (id >= 0 && id < nid) ? by_id[id] : nullptr; }
    char part_of(int id) const { return (id >= 0 && id < nid) ? part[id] : IN_NONE; }
};

// One step of the greedy growth: the best vertex of part A moves to part B.
void move_best(Bisection &s) {
    // Gain is the number of external entries minus internal ones, that is, how much the cut
    // shrinks if the vertex changes sides. Sorting puts the largest gain first and breaks ties by
    // the smaller order_key. The sort is repeated at every step because each move changes the
    // neighbours' gains.
    s.a = sort_list(s.a);
    Cell *vc = s.a;
    s.a = vc->next;
    Vertex *v = vc->value.vtx;
    // Set before the neighbours are visited, so an entry naming v itself matches neither part and
    // is skipped.
    s.part[v->id] = IN_NONE;
    for (const Cell *e = v->internal; e; e = e->next) {
        if (s.part_of(e->value.i) != IN_A) continue;
        Vertex *u = s.vertex(e->value.i);
        // For a neighbour still in A, the edge to v turns from internal to external, so its gain
        // rises by 2: 3 internal and 0 external is -3, then 2 and 1 is -1. The gain changes only
        // if u really lists v.
        if (move_entry(&u->internal, &u->external, v->id)) u->gain += 2;
    }
    for (const Cell *e = v->external; e; e = e->next) {
        // The opposite case: a neighbour already in B now shares its part with v, so the edge
        // stops being cut and its gain falls by 2.
        if (s.part_of(e->value.i) != IN_B) continue;
        Vertex *u = s.vertex(e->value.i);
        if (move_entry(&u->external, &u->internal, v->id)) u->gain -= 2;
    }
    // Seen from the other side, v's internal and external neighbours trade places, so its gain
    // changes sign: 3 internal and 1 external is -2 before the move and +2 after it.
    Cell *t = v->internal;
    v->internal = v->external;
    v->external = t;
    v->gain = -v->gain;
    push(&s.b, vc);
    s.part[v->id] = IN_B;
}

// Collects the unlocked vertices, sorted by falling gain, and returns how many there are. arr
// needs room for the whole list. pos records list order before sorting, which gain_order uses for
// ties.
int fill_unlocked(Cell *list, VertexAt *arr) {
    int n = 0;
    for (Cell *c = list; c; c = c->next)
        if (!c->value.vtx->locked) {
            arr[n].v = c->value.vtx;
            arr[n].pos = n;
            n++;
        }
    qvmp_sort(arr, size_t(n), sizeof(VertexAt), gain_order);
    return n;
}

struct Swap {
    int gain;
    Vertex *a;
    Vertex *b;
};

// Re-sorts the entries of v's lists after the swaps, for v now in part
// `side`: neighbours that left that part become external, neighbours that
// came into it internal.  Each entry goes to the front of its new list.
void correct_lists(Vertex *v, char side, const char *moved_in, const char *moved_out, int nid) {
    auto left = [&](int id) { return id >= 0 && id < nid && moved_out[id] == side; };
    auto came = [&](int id) { return id >= 0 && id < nid && moved_in[id] == side; };
    Cell *in = nullptr, *ex = nullptr;
    // next is saved first because push overwrites c->next when it relinks the cell.
    for (Cell *c = v->internal, *next; c; c = next) {
        next = c->next;
        push(left(c->value.i) ? &ex : &in, c);
    }
    for (Cell *c = v->external, *next; c; c = next) {
        next = c->next;
        push(came(c->value.i) ? &in : &ex, c);
    }
    v->internal = in;
    v->external = ex;
}

// Applies the first k recorded swaps.
void apply_swaps(Bisection &s, const Swap *swaps, int k) {
    // moved_out[id]: the part a swapped vertex left; moved_in[id]: the part
    // it entered; touched[id]: a staying vertex with a swapped neighbour
    char *moved_out = alloc_n<char>(size_t(s.nid));
    char *moved_in = alloc_n<char>(size_t(s.nid));
    char *touched = alloc_n<char>(size_t(s.nid));
    // Not cleared like the other tables: an entry is read only for ids whose moved_out is set, and
    // the loop below sets both together.
    Vertex **partner = alloc_n<Vertex *>(size_t(s.nid));
    std::memset(moved_out, 0, size_t(s.nid));
    std::memset(moved_in, 0, size_t(s.nid));
    std::memset(touched, 0, size_t(s.nid));
    for (int i = 0; i < k; i++) {
        moved_out[swaps[i].a->id] = IN_A;
        moved_in[swaps[i].a->id] = IN_B;
        moved_out[swaps[i].b->id] = IN_B;
        moved_in[swaps[i].b->id] = IN_A;
        partner[swaps[i].a->id] = swaps[i].b;
        partner[swaps[i].b->id] = swaps[i].a;
    }
    for (int i = 0; i < k; i++)
        for (const Vertex *v : {swaps[i].a, swaps[i].b})
            for (const Cell *l : {v->internal, v->external})
                for (const Cell *c = l; c; c = c->next) {
                    int id = c->value.i;
                    // Swapped vertices are corrected anyway, so only staying ones are marked, and
                    // ids outside this graph are left out.
                    if (id >= 0 && id < s.nid && !moved_out[id] && s.part[id] != IN_NONE)
                        touched[id] = 1;
                }
    for (char side : {IN_A, IN_B}) {
        for (Cell *c = side == IN_A ? s.a : s.b; c; c = c->next) {
            Vertex *v = c->value.vtx;
            // The cells stay where they are and only their vertex pointers are exchanged, so both
            // lists keep their length and the part sizes cannot change.
            if (moved_out[v->id] == side) {
                Vertex *p = partner[v->id];
                c->value.vtx = p;
                // p comes from the other part, so its lists first trade roles as if it had moved
                // alone. correct_lists then fixes the entries for neighbours that moved as well:
                // if p and its neighbour q both go from A to B, the edge first turns external and
                // then internal again.
                Cell *t = p->internal;
                p->internal = p->external;
                p->external = t;
                correct_lists(p, side, moved_in, moved_out, s.nid);
            } else if (touched[v->id]) {
                correct_lists(v, side, moved_in, moved_out, s.nid);
            }
        }
    }
    for (int i = 0; i < k; i++) {
        s.part[swaps[i].a->id] = IN_B;
        s.part[swaps[i].b->id] = IN_A;
    }
    for (Cell *l : {s.a, s.b})
        for (Cell *c = l; c; c = c->next) {
            Vertex *v = c->value.vtx;
            // Counts the gains afresh from the corrected lists, replacing the tentative values
            // left by refine_pass, and unlocks every vertex for the next pass.
            v->gain = list_length(v->external) - list_length(v->internal);
            v->locked = 0;
        }
    QVMP_FREE(moved_out);
    QVMP_FREE(moved_in);
    QVMP_FREE(touched);
    QVMP_FREE(partner);
}

// Looking at part A alone counts each crossing edge once; adding B would count it again from its
// other end.
int cut_size(const Cell *a) {
    int n = 0;
    for (const Cell *c = a; c; c = c->next) n += list_length(c->value.vtx->external);
    return n;
}

// One Kernighan-Lin pass: m tentative swaps of the best unlocked pair, then
// the prefix of swaps with the largest positive total is applied.  Returns
// the number of swaps applied.
int refine_pass(Bisection &s, VertexAt *arr_a, VertexAt *arr_b, Swap *swaps, int m) {
    int steps = 0;
    for (; steps < m; steps++) {
        // Both arrays are rebuilt at every step, because the previous swap locked two vertices and
        // changed the gains of others.
        int na = fill_unlocked(s.a, arr_a);
        int nb = fill_unlocked(s.b, arr_b);
        // With a vertex on each side, the first pair always beats INT_MIN, so ba and bb are set by
        // the time they are used below.
        if (na == 0 || nb == 0) break;
        int best = INT_MIN;
        Vertex *ba = nullptr, *bb = nullptr;
        // limit is how much of B can still matter, and it shrinks as the search goes on. With
        // gains {3,1} in A and {2,0} in B and no edge between them, the first pair scores 5. The
        // pair 3 + 0 then cuts limit to 1, and 1 + 2 cuts it to 0, which ends the search after
        // three of the four pairs.
        int limit = nb;
        for (int i = 0; i < na && limit > 0; i++) {
            Vertex *a = arr_a[i].v;
            for (int j = 0; j < limit; j++) {
                Vertex *b = arr_b[j].v;
                int sum = a->gain + b->gain;
                if (sum <= best) {
                    // sorted arrays: nothing later in B, nor for a later a, wins
                    limit = j;
                    break;
                }
                // If a and b are neighbours, both gains count their shared edge as saved, yet it
                // is still cut after the swap. Gains 2 and 1 are therefore worth 1, not 3.
                int cand = has_id(a->external, b->id) ? sum - 2 : sum;
                if (cand > best) {
                    best = cand;
                    ba = a;
                    bb = b;
                }
            }
        }
        // Only recorded: the lists and parts stay unchanged, and just gains and locks move on. A
        // negative gain is recorded too, since later swaps may more than make up for it.
        swaps[steps] = Swap{best, ba, bb};
        ba->locked = bb->locked = 1;
        for (Cell *c = s.a; c; c = c->next) {
            Vertex *x = c->value.vtx;
            if (x == ba) continue;
            // Gains are updated as if the swap had happened. For x in A, a neighbour ba has left,
            // so that edge is now cut (+2), while a neighbour bb has arrived, so that edge is no
            // longer cut (-2). The loop over B mirrors this.
            if (has_id(x->internal, ba->id)) x->gain += 2;
            if (has_id(x->external, bb->id)) x->gain -= 2;
        }
        for (Cell *c = s.b; c; c = c->next) {
            Vertex *x = c->value.vtx;
            if (x == bb) continue;
            if (has_id(x->internal, bb->id)) x->gain += 2;
            if (has_id(x->external, ba->id)) x->gain -= 2;
        }
    }
    // Finds the best prefix of the recorded swaps. Gains 2, -1, 3, -4 give running totals 2, 1, 4,
    // 0, so k is 3 and the last swap is dropped. The strict comparison picks the shorter prefix on
    // a tie and leaves k at 0 when no total is positive.
    int sum = 0, best = 0, k = 0;
    for (int i = 0; i < steps; i++) {
        sum += swaps[i].gain;
        if (sum > best) {
            best = sum;
            k = i + 1;
        }
    }
    if (k > 0) {
        apply_swaps(s, swaps, k);
    } else {
        // Nothing is applied, but the locks still have to be cleared. The gains keep their
        // tentative values; returning 0 ends refine, and bisect then recomputes them.
        for (Cell *l : {s.a, s.b})
            for (Cell *c = l; c; c = c->next) c->value.vtx->locked = 0;
    }
    return k;
}

void refine(Bisection &s) {
    // Swaps never change the part sizes, so these lengths hold for every pass and the arrays are
    // allocated once. At most m pairs can be formed, as each step locks one vertex on either side.
    int na = list_length(s.a), nb = list_length(s.b);
    int m = na < nb ? na : nb;
    if (m == 0) return;
    auto *arr_a = alloc_n<VertexAt>(size_t(na));
    auto *arr_b = alloc_n<VertexAt>(size_t(nb));
    auto *swaps = alloc_n<Swap>(size_t(m));
    // With symmetric simple lists every applied pass shortens the cut by its
    // gain; repeated edges can make the recorded gains overstate it, so the
    // passes also end when the cut stops shrinking.
    int cut = cut_size(s.a);
    while (refine_pass(s, arr_a, arr_b, swaps, m) > 0) {
        int now = cut_size(s.a);
        if (now >= cut) break;
        cut = now;
    }
    QVMP_FREE(arr_a);
    QVMP_FREE(arr_b);
    QVMP_FREE(swaps);
}

} // namespace

// Stores the value as given, without copying what it points to, so a pointer in it is released
// when free_nodes frees the cell.
Cell *new_cell(int kind, Value value, Cell *next) {
    auto *c = alloc_n<Cell>(1);
    c->kind = kind;
    c->value = value;
    c->next = next;
    return c;
}

Cell *make_tuple(std::initializer_list<Item> items) {
    Cell *head = nullptr, **tail = &head;
    for (const Item &it : items) {
        *tail = new_cell(it.kind, it.value, nullptr);
        tail = &(*tail)->next;
    }
    return head;
}

Cell *copy_tree(const Cell *list) { return copy_list(list); }

// Walks along the list in a loop and recurses only into nested lists and a vertex's neighbour
// lists. next is read before the cell is freed.
void free_nodes(Cell *list) {
    while (list) {
        Cell *next = list->next;
        switch (list->kind) {
        case CELL_LIST:
            free_nodes(list->value.list);
            break;
        case CELL_VECTOR:
            if (list->value.vec) QVMP_FREE(list->value.vec->data);
            QVMP_FREE(list->value.vec);
            break;
        case CELL_VERTEX:
            if (list->value.vtx) {
                free_nodes(list->value.vtx->internal);
                free_nodes(list->value.vtx->external);
            }
            QVMP_FREE(list->value.vtx);
            break;
        default:
            break;
        }
        QVMP_FREE(list);
        list = next;
    }
}

int compare(int kind, Value a, Value b) {
    switch (kind) {
    case CELL_RANK:
    case CELL_HYPERNODE:
    case CELL_SUBCOMPLEX:
    case CELL_HOST:
    case CELL_INT:
        return (a.i > b.i) - (a.i < b.i);
    case CELL_LIST:
        // An empty list sorts before a non-empty one and two empty lists are equal. Otherwise only
        // the first elements decide, read by the kind of a's head, so lists starting with 3 and 5
        // compare as 3 and 5.
        if (!a.list || !b.list) return (a.list != nullptr) - (b.list != nullptr);
        return compare(a.list->kind, a.list->value, b.list->value);
    case CELL_VERTEX:
        // The sense is reversed for gain, so an ascending sort puts the largest gain first, which
        // is what move_best takes from the head.
        if (a.vtx->gain != b.vtx->gain) return a.vtx->gain > b.vtx->gain ? -1 : 1;
        return (a.vtx->order_key > b.vtx->order_key) - (a.vtx->order_key < b.vtx->order_key);
    default:
        return 0; // vectors, and unknown kinds, are all equal
    }
}

// Relinks the existing cells and returns the new head; the caller must use that, as the old head
// may now sit anywhere in the list. Equal cells keep their order.
Cell *sort_list(Cell *list) {
    if (!list || !list->next) return list;
    // Two cells are handled without allocating an array. They are exchanged only when strictly out
    // of order, so this path is stable too.
    if (!list->next->next) {
        Cell *second = list->next;
        if (compare(list->kind, list->value, second->value) > 0) {
            second->next = list;
            list->next = nullptr;
            return second;
        }
        return list;
    }
    int n = list_length(list);
    auto *arr = alloc_n<CellAt>(size_t(n));
    int i = 0;
    for (Cell *c = list; c; c = c->next, i++) arr[i] = CellAt{c, i};
    qvmp_sort(arr, size_t(n), sizeof(CellAt), cell_order);
    for (i = 0; i + 1 < n; i++) arr[i].cell->next = arr[i + 1].cell;
    // The last cell may still carry its link from the old order, which could close the list into a
    // loop.
    arr[n - 1].cell->next = nullptr;
    Cell *head = arr[0].cell;
    QVMP_FREE(arr);
    return head;
}

// The caller's kind decides how the values are compared and the cell's own kind is not checked, so
// the list should hold values of that kind.
Cell *find_cell(Cell *list, int kind, Value value) {
    for (Cell *c = list; c; c = c->next)
        if (compare(kind, value, c->value) == 0) return c;
    return nullptr;
}

// Moves the first match to the front and keeps the order of the others; a match already at the
// front changes nothing. The head may change, hence the pointer to it.
Cell *find_to_front(Cell **list, int kind, Value value) {
    Cell *prev = nullptr;
    for (Cell *c = *list; c; prev = c, c = c->next) {
        if (compare(kind, value, c->value) != 0) continue;
        if (prev) {
            prev->next = c->next;
            c->next = *list;
            *list = c;
        }
        return c;
    }
    return nullptr;
}

int list_length(const Cell *list) {
    int n = 0;
    for (; list; list = list->next) n++;
    return n;
}

// Takes over the neighbours list without copying it. All neighbours start as internal because the
// graph begins as a single part, so the gain is minus their number: three neighbours give -3.
Vertex *new_vertex(int id, Cell *neighbours, int order_key) {
    auto *v = alloc_n<Vertex>(1);
    v->id = id;
    v->internal = neighbours;
    v->external = nullptr;
    v->gain = -list_length(neighbours);
    v->order_key = order_key;
    v->locked = 0;
    return v;
}

// Consumes the graph and returns a list of two lists: the vertices that remain, then the count
// carved out. With 8 vertices and count 3 they hold 5 and 3. The same cells and vertices are
// reused, so the caller must free the result and not the old graph.
Cell *bisect(int count, Cell *graph) {
    Bisection s;
    s.a = graph;
    // The tables are indexed by id and sized from the largest one, so ids may have gaps: ids 2, 5
    // and 9 give 10 entries, of which the unused ones stay null and IN_NONE.
    for (Cell *c = graph; c; c = c->next)
        if (c->value.vtx->id >= s.nid) s.nid = c->value.vtx->id + 1;
    s.by_id = alloc_n<Vertex *>(size_t(s.nid));
    s.part = alloc_n<char>(size_t(s.nid));
    for (int i = 0; i < s.nid; i++) {
        s.by_id[i] = nullptr;
        s.part[i] = IN_NONE;
    }
    for (Cell *c = graph; c; c = c->next) {
        Vertex *v = c->value.vtx;
        if (v->id < 0) continue;
        s.by_id[v->id] = v;
        s.part[v->id] = IN_A;
    }
    // Stops early when A runs out, so a count above the number of vertices moves them all and
    // leaves the first list empty.
    for (int i = 0; i < count && s.a; i++) move_best(s);
    refine(s);
    for (Cell *l : {s.a, s.b})
        for (Cell *c = l; c; c = c->next) {
            Vertex *v = c->value.vtx;
            // Edges across the cut are dropped, so each part becomes a graph of its own in the
            // state new_vertex sets up: all neighbours internal, gain minus their number,
            // unlocked. Either part can then be bisected again.
            free_nodes(v->external);
            v->external = nullptr;
            v->gain = -list_length(v->internal);
            v->locked = 0;
        }
    // Only the lookup tables go; the vertices they point to live on in the returned lists.
    QVMP_FREE(s.by_id);
    QVMP_FREE(s.part);
    return make_tuple({{CELL_LIST, Value(s.a)}, {CELL_LIST, Value(s.b)}});
}

} // namespace qvmp::topo
