#!/usr/bin/env python3
"""Generate the Fortran bindings from fbind.tbl and routines.tbl.

Outputs (into the directory given):
  gen/fbindings.cpp   the generated bindings, each under all of its names
  gen/fnames.h        QVMP_FNAMES_<name>: the names of a binding written by hand
  gen/fortran_names.inc  per binding: its C routine code and its names, for tests
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_entries as ge  # noqa: E402

HANDLES = {
    "MPI_Comm": "MPI_Comm", "MPI_Datatype": "MPI_Datatype", "MPI_Op": "MPI_Op",
    "MPI_Group": "MPI_Group", "MPI_Errhandler": "MPI_Errhandler", "MPI_Win": "MPI_Win",
    "MPI_Info": "MPI_Info",
}
# Send-receive: a side whose peer is MPI_PROC_NULL has its datatype and tag
# exempt from the fit check.
PROC_NULL_EXEMPT = {
    "Sendrecv": {
        "sendtype": "qvmp::fbind::low(dest) != MPI_PROC_NULL",
        "sendtag": "qvmp::fbind::low(dest) != MPI_PROC_NULL",
        "recvtype": "qvmp::fbind::low(source) != MPI_PROC_NULL",
        "recvtag": "qvmp::fbind::low(source) != MPI_PROC_NULL",
    },
    "Sendrecv_replace": {
        "sendtag": "qvmp::fbind::low(dest) != MPI_PROC_NULL",
        "recvtag": "qvmp::fbind::low(source) != MPI_PROC_NULL",
        "datatype": "(qvmp::fbind::low(dest) != MPI_PROC_NULL || qvmp::fbind::low(source) != MPI_PROC_NULL)",
    },
}
# Rooted collectives: the arguments read only at the root are checked there.
PROC_NULL_EXEMPT.update({
    "Gather": {"recvtype": "qvmp::fbind::at_root(c_comm, root)"},
    "Gatherv": {"recvtype": "qvmp::fbind::at_root(c_comm, root)"},
    "Scatter": {"sendtype": "qvmp::fbind::at_root(c_comm, root)"},
    "Scatterv": {"sendtype": "qvmp::fbind::at_root(c_comm, root)"},
})
# Collectives whose binding refuses a null communicator itself (the 8-byte
# mode with checking on; MPI_ALLTOALLW whenever checking is on).
NULL_COMM_CHECK = {"Allgatherv", "Alltoallv", "Alltoallw", "Gather", "Reduce_scatter_block",
                   "Scatter"}
# Arrays whose length is not the routine's count: C expressions over the
# arguments (evaluated after the handles are converted).
CARTDIM = "(m8 ? [&] { int d = 0; return PMPI_Cartdim_get(c_comm, &d) == 0 ? d : 0; }() : 0)"
ARRAY_LEN = {
    ("Cart_create", "dims"): "qvmp::fbind::low(ndims)",
    ("Cart_create", "periods"): "qvmp::fbind::low(ndims)",
    ("Cart_map", "dims"): "qvmp::fbind::low(ndims)",
    ("Cart_map", "periods"): "qvmp::fbind::low(ndims)",
    ("Cart_coords", "coords"): "qvmp::fbind::low(maxdims)",
    ("Cart_get", "dims"): "qvmp::fbind::low(maxdims)",
    ("Cart_get", "periods"): "qvmp::fbind::low(maxdims)",
    ("Cart_get", "coords"): "qvmp::fbind::low(maxdims)",
    ("Cart_rank", "coords"): CARTDIM,
    ("Cart_sub", "remain_dims"): CARTDIM.replace("(m8 ? ", "(").replace(" : 0)", ")"),
    ("Dims_create", "dims"): "qvmp::fbind::low(ndims)",
    ("Graph_create", "index"): "qvmp::fbind::low(nnodes)",
    ("Graph_create", "edges"): "qvmp::fbind::last(index, qvmp::fbind::low(nnodes), m8)",
    ("Graph_map", "index"): "qvmp::fbind::low(nnodes)",
    ("Graph_map", "edges"): "qvmp::fbind::last(index, qvmp::fbind::low(nnodes), m8)",
    ("Graph_get", "index"): "qvmp::fbind::low(maxindex)",
    ("Graph_get", "edges"): "qvmp::fbind::low(maxedges)",
    ("Graph_neighbors", "neighbors"): "qvmp::fbind::low(maxneighbors)",
    ("Dist_graph_create", "sources"): "qvmp::fbind::low(n)",
    ("Dist_graph_create", "degrees"): "qvmp::fbind::low(n)",
    ("Dist_graph_create", "destinations"): "qvmp::fbind::sum(degrees, qvmp::fbind::low(n), m8)",
    ("Dist_graph_create", "weights"): "qvmp::fbind::sum(degrees, qvmp::fbind::low(n), m8)",
    ("Dist_graph_create_adjacent", "sources"): "qvmp::fbind::low(indegree)",
    ("Dist_graph_create_adjacent", "sourceweights"): "qvmp::fbind::low(indegree)",
    ("Dist_graph_create_adjacent", "destinations"): "qvmp::fbind::low(outdegree)",
    ("Dist_graph_create_adjacent", "destweights"): "qvmp::fbind::low(outdegree)",
    ("Dist_graph_neighbors", "sources"): "qvmp::fbind::low(maxindegree)",
    ("Dist_graph_neighbors", "sourceweights"): "qvmp::fbind::low(maxindegree)",
    ("Dist_graph_neighbors", "destinations"): "qvmp::fbind::low(maxoutdegree)",
    ("Dist_graph_neighbors", "destweights"): "qvmp::fbind::low(maxoutdegree)",
    ("Group_range_incl", "ranges"): "3 * qvmp::fbind::low(n)",
    ("Group_range_excl", "ranges"): "3 * qvmp::fbind::low(n)",
}
TOPO_KINDS = ("iarr", "oiarr", "ioiarr", "larr", "olarr")


# What an argument of each kind adds to a binding: the lines before the call,
# the argument of the call, the lines after it. {n} stands for the argument's
# name, {t} for its C type and {h} for the handle type that {t} points to. An
# argument "@kind:name" is chosen by render() once the call's form is known.
# The arrays (narr, tarr, iaarr, iarr, oiarr, and the ones that ARRAY_LEN
# sizes) need more than a row and are written out in gen_body.
PARAM_CODE = {
    "buf": ((), "qvmp::fbind::buffer({n})", ()),
    "cnt": ((), "qvmp::fbind::low({n})", ()),
    "int": ((), "qvmp::fbind::low({n})", ()),
    "log": ((), "qvmp::fbind::logical_in({n}) ? 1 : 0", ()),
    "h": ((), "c_{n}", ()),
    "ncnt": (("long w_{n} = qvmp::fbind::full({n}, m8);",), "@ncnt:{n}",
             ("if (WIDE_CALL) qvmp::fbind::put({n}, m8, w_{n});",)),
    "oint": (("int o_{n} = 0;",), "&o_{n}", ("if (rc == 0) qvmp::fbind::put({n}, m8, o_{n});",)),
    "olog": (("int o_{n} = 0;",), "&o_{n}",
             ("if (rc == 0) qvmp::fbind::put_logical({n}, m8, o_{n} != 0);",)),
    "io": (("int o_{n} = qvmp::fbind::low({n});",), "&o_{n}", ("qvmp::fbind::put({n}, m8, o_{n});",)),
    "oh": (("{h} o_{n} = nullptr;",), "&o_{n}", ("qvmp::fbind::put_object({n}, &rc, o_{n}, f.obj, m8);",)),
    # the handle was converted with the other handles (gen_body)
    "hin": ((), "&o_{n}", ()),
    "hfree": ((), "&o_{n}", ("if (rc == 0) qvmp::fbind::put({n}, m8, -1);",)),
    "oreq": (("MPI_Request o_{n} = nullptr;",), "&o_{n}",
             ("if (rc == 0 && o_{n}) qvmp::fbind::put({n}, m8, qvmp::fbind::request_index(o_{n}));",)),
    "reqin": (("MPI_Request o_{n} = qvmp::fbind::request({n});",), "&o_{n}", ()),
    "req": ((), "qvmp::fbind::request({n})", ()),
    "ost": (("MPI_Status s_{n};", "MPI_Status *p_{n} = qvmp::fbind::status_arg({n}, &s_{n}, m8);"), "p_{n}",
            ("if (m8 && p_{n}) qvmp::fbind::status_out(&s_{n}, {n}, true);",)),
    "ist": (("MPI_Status s_{n};",
             "const MPI_Status *p_{n} = (!{n} || qvmp::fbind::is_status_ignore({n})) ? nullptr : "
             "m8 ? &s_{n} : static_cast<const MPI_Status *>({n});",
             "if (m8 && p_{n}) qvmp::fbind::status_in({n}, &s_{n}, true);"), "p_{n}", ()),
    "iost": (("MPI_Status s_{n};", "MPI_Status *p_{n} = m8 ? &s_{n} : static_cast<MPI_Status *>({n});",
              "if (m8) qvmp::fbind::status_in({n}, &s_{n}, true);"), "p_{n}",
             ("if (m8) qvmp::fbind::status_out(&s_{n}, {n}, true);",)),
    "aint": ((), "*static_cast<const MPI_Aint *>({n})", ()),
    # an INTEGER of the program's width that the C entry takes address-sized
    "iaint": ((), "static_cast<MPI_Aint>(qvmp::fbind::full({n}, m8))", ()),
    "oaint": ((), "static_cast<MPI_Aint *>({n})", ()),
    # an address-sized result that Fortran receives as an INTEGER
    "iaout": (("MPI_Aint o_{n} = 0;",), "&o_{n}", ("if (rc == 0) qvmp::fbind::put({n}, m8, o_{n});",)),
    "aarr": ((), "static_cast<const MPI_Aint *>({n})", ()),
    "rawstr": ((), "static_cast<const char *>({n})", ()),
    "fn": ((), "reinterpret_cast<{t}>({n})", ()),
    "aptr": ((), "reinterpret_cast<void *>(*static_cast<const MPI_Aint *>({n}))", ()),
    "detach": (("void *o_{n} = nullptr;", "(void){n};"), "&o_{n}", ()),
}


def topo_arrays(b, kinds):
    """The arrays of a routine whose lengths ARRAY_LEN gives."""
    return [(p, k) for p, k in kinds if (b.r.base, p.name) in ARRAY_LEN and k in TOPO_KINDS]


# Routines whose C entry takes a collective lock that the binding does not.
FREE_LOCKS = {"Intercomm_create", "Intercomm_merge"}


def fortran_base(r):
    return ("mpiqv_" if r.ext else "mpi_") + r.base.lower()


def twelve(f):
    up = f.upper()
    out = []
    for n in (f, up, "p" + f, "P" + up):
        out += [n, n + "_", n + "__"]
    return out


def wide_names(r):
    f = fortran_base(r) + "l"
    return twelve(f) + ["mpi_long_" + r.base.lower()]


def param_kind(r, p, over):
    if p.name in over:
        return over[p.name]
    t = p.type
    if t in ("const void *", "void *"):
        return "buf"
    if t == "N":
        return "cnt"
    if t == "N *":
        return "ncnt"
    if t == "int":
        return "int"
    if t == "int *":
        return "oint"
    if t in HANDLES:
        return "h"
    if t.endswith(" *") and t[:-2] in HANDLES:
        return "oh"
    if t == "const MPI_Datatype *":
        return "tarr"
    if t == "const N *":
        return "narr"
    if t == "const MPI_Aint *":
        return "aarr"
    if t == "const int *":
        return "iarr"
    if t == "MPI_Request *":
        return "oreq"
    if t == "MPI_Request":
        return "req"
    if t == "MPI_Status *":
        return "ost"
    if t == "const MPI_Status *":
        return "ist"
    if t == "MPI_Aint":
        return "aint"
    if t == "MPI_Aint *":
        return "oaint"
    if t == "const char *" and p.name == "datarep":
        return "rawstr"
    if t.endswith("_function *"):
        return "fn"
    if t == "void *" or p.name == "extra_state":
        return "aptr"
    raise SystemExit(f"{r.mpi}: no Fortran kind for {t} {p.name}")


class Binding:
    def __init__(self, line, byname):
        name, opts = [x.strip() for x in line.split(";", 1)]
        full = ("MPIQV_" + name[3:]) if name.startswith("QV:") else "MPI_" + name
        if full not in byname:
            raise SystemExit(f"{name}: no row in routines.tbl")
        self.r = byname[full]
        self.opts = {}
        self.over = {}
        self.nocheck = set()
        for o in [x.strip() for x in opts.split(",") if x.strip()]:
            if "=" in o:
                k, v = o.split("=", 1)
                if k == "nocheck":
                    self.nocheck.add(v)
                else:
                    self.over[v] = k
            else:
                self.opts[o] = True
        self.hand = "hand" in self.opts


def errobj_expr(b):
    r = b.r
    if "world" in b.opts or r.obj in ("world", "none"):
        return None
    if r.obj == "self":
        return "&qvmp_comm_self"
    if r.obj == "comm":
        p = [p for p in r.params if p.type == "MPI_Comm"][0]
        return f"qvmp_errobj(c_{p.name})"
    if r.obj == "win":
        return "qvmp_errobj(c_win)"
    return None


def array_len(r):
    if "coll" in r.extras:
        return "(c_comm ? c_comm->size : 0)"
    return "ge_count"


def c_call(r, code, wide_entry, args):
    """The call of the routine's C entry: MPI_X, or the wide MPI_XL (qvmp/fbind.h)."""
    name = f"{r.mpi}L" if wide_entry else r.mpi
    return f"qvmp::fbind::call({code}, QVMP_FENTRY({name}){', ' + args if args else ''})"


def gen_body(b, wide):
    """The C++ body of one binding; wide: the l form."""
    r = b.r
    code = f"{r.mpi.upper()}_CODE"
    init = "false" if ("noinit" in b.opts or "noinit" in r.extras) else "true"
    kinds = [(p, param_kind(r, p, b.over)) for p in r.params]
    L = []
    L.append(f"    qvmp::fbind::Frame f({code}, {init});")
    L.append("    if (f.refused) return f.refuse(ierr);")
    L.append("    const bool m8 = f.m8;")
    L.append("    (void)m8;")
    # the communicator or window first: the error object
    eo = errobj_expr(b)
    first = [p for p, k in kinds if k == "h" and p.type in ("MPI_Comm", "MPI_Win")]
    done = set()
    if first:
        p = first[0]
        L.append(f"    {p.type} c_{p.name} = qvmp::fbind::handle<{p.type}>({p.name}, m8);")
        done.add(p.name)
    low_handles = wide or "lowh" in b.opts
    for p, k in kinds:
        if k == "h" and p.name not in done:
            L.append(f"    {p.type} c_{p.name} = qvmp::fbind::handle<{p.type}>({p.name}, "
                     f"{'false' if low_handles else 'm8'});")
    for p, k in kinds:
        if k in ("hin", "hfree"):
            t = p.type[:-2]
            if t == "MPI_Request":
                L.append(f"    MPI_Request o_{p.name} = qvmp::fbind::request({p.name});")
            else:
                L.append(f"    {t} o_{p.name} = qvmp::fbind::handle<{t}>({p.name}, "
                         f"{'false' if wide else 'm8'});")
    if eo:
        L.append(f"    f.obj = {eo};")
    # the collective lock and the token
    slot = r.extras.get("coll")
    lock = slot is not None and r.base not in FREE_LOCKS and "nolock" not in b.opts
    if lock:
        if "lockref" in r.extras:
            lobj = f"qvmp_errobj(o_{r.params[0].name})"
        elif r.obj == "win":
            lobj = "qvmp_errobj(c_win)"
        else:
            lobj = eo or "&qvmp_comm_world"
        L.append("    pthread_mutex_t *held = nullptr;")
        L.append(f"    if (int rc = qvmp_coll_enter(f.ef.token, {lobj}, {slot}, &held)) "
                 "return f.end(ierr, rc);")
    rel = "qvmp_coll_leave(held); " if lock else ""
    # fit checks of the plain form in the 8-byte mode
    if not wide:
        checked = [p.name for p, k in kinds
                   if k in ("int", "log", "h", "req", "reqin", "hfree", "hin")
                   and p.name not in b.nocheck]
        if checked:
            guard = PROC_NULL_EXEMPT.get(r.base, {})
            cond = " || ".join(f"({guard[n]} && !qvmp::fbind::fits({n}))" if n in guard
                               else f"!qvmp::fbind::fits({n})" for n in checked)
            L.append(f"    if (f.checking() && ({cond})) {{ {rel}return f.end(ierr, QVMP_ERR_ARG); }}")
    # a null communicator where the binding reads the communicator itself
    if not wide and r.base in NULL_COMM_CHECK:
        when = "qvmp_checkerr" if r.base == "Alltoallw" else "f.checking()"
        L.append(f"    if ({when} && !c_comm) {{ {rel}f.obj = nullptr; "
                 "return f.end(ierr, QVMP_ERR_COMM_NULL); }")
    # arguments
    use_wide_entry = r.has_wide() and (wide or True)
    pre, args, post = [], [], []
    names = [p.name for p in r.params]
    for p, k in kinds:
        n = p.name
        if k in PARAM_CODE:
            before, arg, after = PARAM_CODE[k]
            fill = {"n": n, "t": p.type, "h": p.type[:-2]}
            pre += ["    " + x.format(**fill) for x in before]
            args.append(arg.format(**fill))
            post += ["    " + x.format(**fill) for x in after]
        elif (r.base, n) in ARRAY_LEN and k in TOPO_KINDS:
            # rank ranges: triplets
            if n.endswith("weights"):
                args.append(f"(static_cast<const void *>({n}) == &mpi_f_unweighted_ ? MPI_UNWEIGHTED : x_{n})")
            else:
                args.append(f"reinterpret_cast<int (*)[3]>(x_{n})" if "[3]" in p.arr else f"x_{n}")
        elif k in ("narr", "tarr", "iaarr", "iarr", "oiarr"):
            args.append(f"@{k}:{n}")
        else:
            raise SystemExit(f"{r.mpi}: kind {k}")
    # arrays: their length, the temporaries
    topo = topo_arrays(b, kinds)
    for p, k in topo:
        # 4-byte INTEGER arrays pass as they are; 8-byte ones and LOGICAL
        # arrays through int copies of the array's length
        n = p.name
        conv = "true" if k in ("larr", "olarr") else "m8"
        if n.endswith("weights"):
            conv = f"(m8 && static_cast<const void *>({n}) != &mpi_f_unweighted_)"
        pre.append(f"    int len_{n} = {ARRAY_LEN[(r.base, n)]};")
        pre.append(f"    if (len_{n} < 0) len_{n} = 0;")
        pre.append(f"    const bool cv_{n} = {conv};")
        pre.append(f"    int *x_{n} = cv_{n} ? static_cast<int *>(qvmp::fbind::temp_alloc(sizeof(int) * "
                   f"(len_{n} + 1))) : static_cast<int *>(const_cast<void *>(static_cast<const void *>({n})));")
    if topo:
        tfree = "".join(f" if (cv_{p.name}) {{ qvmp::fbind::temp_free(x_{p.name}); }}" for p, k in topo)
        cond = " || ".join(f"!x_{p.name}" for p, k in topo)
        pre.append(f"    if ({cond}) {{{tfree} {rel}return f.end(ierr, QVMP_ERR_MALLOC); }}")
        for p, k in topo:
            n = p.name
            if k in ("iarr", "ioiarr"):
                pre.append(f"    if (cv_{n}) for (int i = 0; i < len_{n}; i++) "
                           f"x_{n}[i] = static_cast<int>(static_cast<const long *>({n})[i]);")
            elif k == "larr":
                pre.append(f"    for (int i = 0; i < len_{n}; i++) x_{n}[i] = qvmp::fbind::logical_in("
                           f"static_cast<const char *>({n}) + (m8 ? 8 : 4) * i) ? 1 : 0;")
        back = []
        for p, k in topo:
            n = p.name
            if k in ("oiarr", "ioiarr"):
                back.append(f"    if (cv_{n} && rc == 0) for (int i = 0; i < len_{n}; i++) "
                            f"static_cast<long *>({n})[i] = x_{n}[i];")
            elif k == "olarr":
                back.append(f"    if (rc == 0) for (int i = 0; i < len_{n}; i++) qvmp::fbind::put_logical("
                            f"static_cast<char *>({n}) + (m8 ? 8 : 4) * i, m8, x_{n}[i] != 0);")
        post[0:0] = back + ["   " + tfree]
    arrays = [(p, k) for p, k in kinds if k in ("narr", "tarr", "iaarr", "iarr", "oiarr")
              and (p, k) not in topo]
    if arrays:
        if "coll" not in r.extras:
            cnt = [p for p in r.params if p.name in ("count", "n")][0]
            pre.insert(0, f"    const int ge_count = qvmp::fbind::low({cnt.name});")
        else:
            cn = [p for p in r.params if p.type == "MPI_Comm"][0].name
            if cn != "comm":
                pre.insert(0, f"    MPI_Comm c_comm = c_{cn};")
        pre.insert(0 if "coll" in r.extras else 1,
                   f"    const int ge_len = {array_len(r)} > 0 ? {array_len(r)} : 0; (void)ge_len;")
        for p, k in arrays:
            n = p.name
            if k == "narr":
                # 8-byte arrays pass as long arrays; 4-byte ones to the plain
                # entry as they are, to a wide call through a long copy
                pre.append(f"    long *w_{n} = nullptr;")
            elif k == "iaarr":
                # INTEGER displacements that the C entry takes address-sized
                pre.append(f"    MPI_Aint *t_{n} = static_cast<MPI_Aint *>("
                           f"qvmp::fbind::temp_alloc(sizeof(MPI_Aint) * (ge_len + 1)));")
            elif k in ("iarr", "oiarr"):
                # INTEGER arrays of the int C type: 8-byte ones through a copy
                pre.append(f"    int *t_{n} = m8 ? static_cast<int *>("
                           f"qvmp::fbind::temp_alloc(sizeof(int) * (ge_len + 1))) : "
                           f"static_cast<int *>(const_cast<void *>({n}));")
            else:
                pre.append(f"    MPI_Datatype *t_{n} = static_cast<MPI_Datatype *>("
                           f"qvmp::fbind::temp_alloc(sizeof(MPI_Datatype) * (ge_len + 1)));")
        tnames = [p.name for p, k in arrays if k in ("tarr", "iaarr")]
        inames = [p.name for p, k in arrays if k in ("iarr", "oiarr")]
        nnames = [p.name for p, k in arrays if k == "narr"]
        need = []
        if wide:
            for n in nnames:
                pre.append(f"    if (!m8) w_{n} = static_cast<long *>("
                           f"qvmp::fbind::temp_alloc(sizeof(long) * (ge_len + 1)));")
                need.append(f"(!m8 && !w_{n})")
        need += [f"!t_{n}" for n in tnames + inames]
        frees = "".join(f" qvmp::fbind::temp_free(w_{n});" for n in nnames) + \
            "".join(f" qvmp::fbind::temp_free(t_{n});" for n in tnames) + \
            "".join(f" if (m8) {{ qvmp::fbind::temp_free(t_{n}); }}" for n in inames)
        if need:
            pre.append(f"    if ({' || '.join(need)}) {{{frees} {rel}return f.end(ierr, QVMP_ERR_MALLOC); }}")
        for n in nnames:
            if wide:
                pre.append(f"    if (!m8) for (int i = 0; i < ge_len; i++) "
                           f"w_{n}[i] = static_cast<const int *>({n})[i];")
                pre.append(f"    if (m8) w_{n} = static_cast<long *>(const_cast<void *>({n}));")
        copyback = []
        for p, k in arrays:
            n = p.name
            if k == "iaarr":
                pre.append(f"    for (int i = 0; i < ge_len; i++) t_{n}[i] = m8 ? "
                           f"static_cast<const long *>({n})[i] : static_cast<const int *>({n})[i];")
            elif k == "iarr":
                pre.append(f"    if (m8) for (int i = 0; i < ge_len; i++) "
                           f"t_{n}[i] = static_cast<int>(static_cast<const long *>({n})[i]);")
            elif k == "oiarr":
                copyback.append(f"    if (m8 && rc == 0) for (int i = 0; i < ge_len; i++) "
                                f"static_cast<long *>({n})[i] = t_{n}[i];")
        for n in [p.name for p, k in arrays if k == "tarr"]:
            pre.append(f"    for (int i = 0; i < ge_len; i++) t_{n}[i] = qvmp::fbind::handle<MPI_Datatype>("
                       f"static_cast<const char *>({n}) + (m8 ? 8 : 4) * i, "
                       f"{'false' if wide else 'm8'});")
        post.insert(0, "   " + frees if frees else "")
        post[0:0] = copyback
        if wide:
            post.insert(0, "    if (m8) {" + "".join(f" w_{n} = nullptr;" for n in nnames) + " }"
                        if nnames else "")

    def render(args_list, wide_call):
        out = []
        for a in args_list:
            if a.startswith("@ncnt:"):
                n = a[6:]
                out.append(f"&w_{n}" if wide_call else f"static_cast<int *>({n})")
            elif a.startswith("@narr:"):
                n = a[6:]
                if wide:
                    out.append(f"w_{n}")
                elif wide_call:
                    out.append(f"static_cast<const long *>({n})")
                else:
                    out.append(f"static_cast<const int *>({n})")
            elif a.startswith("@tarr:") or a.startswith("@iarr:"):
                out.append(f"t_{a[6:]}")
            elif a.startswith("@iaarr:") or a.startswith("@oiarr:"):
                out.append(f"t_{a[7:]}")
            else:
                out.append(a)
        return ", ".join(out)

    L += pre
    if wide:
        call = c_call(r, code, True, render(args, True))
        L.append(f"    const bool WIDE_CALL = true;")
    elif r.has_wide():
        L.append(f"    const bool WIDE_CALL = m8;")
        call = (f"m8 ? {c_call(r, code, True, render(args, True))}\n"
                f"                : {c_call(r, code, False, render(args, False))}")
    else:
        L.append(f"    const bool WIDE_CALL = false;")
        call = c_call(r, code, False, render(args, False))
    L.append(f"    int rc = {call};")
    L.append("    (void)WIDE_CALL;")
    if lock:
        if "lockref" in r.extras:
            L.append(f"    if (rc == 0 && !o_{r.params[0].name}) held = nullptr;")
        L.append("    qvmp_coll_leave(held);")
    L += [x for x in post if x]
    L.append("    f.end(ierr, rc);")
    return "\n".join(L)


def signature(b, name):
    r = b.r
    ps = [f"void *{p.name}" for p in r.params] + ["void *ierr"]
    if any(param_kind(r, p, b.over) == "rawstr" for p in r.params):
        ps.append("size_t")
    return f'extern "C" QVMP_FHIDDEN void {name}({", ".join(ps)})'


def aliases(target, names):
    out = []
    for i, n in enumerate(names):
        out.append(f'extern "C" QVMP_FEXPORT __attribute__((alias("{target}"), copy({target}))) '
                   f'decltype({target}) {target}_a{i} __asm__("{n}");')
    return out


# The predefined Fortran callbacks: the dup functions under five names (their
# upper-case name without underscore is the C function's), the null functions
# under the twelve names of a binding.
def callbacks():
    out = []
    for kind in ("", "comm_", "type_", "win_"):
        f = f"mpi_{kind}dup_fn"
        out.append((f, [f, f + "_", f + "__", f.upper() + "_", f.upper() + "__"]))
    for what in ("copy", "delete"):
        for kind in ("", "comm_", "type_", "win_"):
            f = f"mpi_{kind}null_{what}_fn"
            out.append((f, twelve(f)))
    return out


def main():
    outdir = sys.argv[1]
    here = os.path.dirname(os.path.abspath(__file__))
    names = ge.read_names(os.path.join(here, "routine_names.txt"))
    codes = ge.routine_codes(names)
    byidx = {n: i for i, n in enumerate(names)}
    routines = {}
    for line in open(os.path.join(here, "routines.tbl")):
        if line.strip() and not line.startswith("#"):
            r = ge.Routine(line, codes, byidx)
            routines[r.mpi] = r
    bindings = []
    for line in open(os.path.join(here, "fbind.tbl")):
        if line.strip() and not line.startswith("#"):
            bindings.append(Binding(line, routines))
    gdir = os.path.join(outdir, "gen")
    os.makedirs(gdir, exist_ok=True)

    src = ["// Generated from the binding table; do not edit.",
           "// Each binding runs the Fortran frame around its C entry; its other",
           "// names are aliases of one definition.",
           '#include "qvmp/fbind.h"', '#include "qvmp/errors.h"', '#include "qvmp/flags.h"', "",
           "#define QVMP_FHIDDEN __attribute__((visibility(\"hidden\")))", ""]
    hdr = ["// Generated from the binding table; do not edit.", "#pragma once",
           "// The names of the bindings written by hand: each expands to the",
           "// aliases of qvmp_fb_<name>, placed after its definition.",
           "#define QVMP_FHIDDEN __attribute__((visibility(\"hidden\")))", ""]
    inc = ["// Generated: per binding, its C routine's code and its names."]
    for b in bindings:
        r = b.r
        f = fortran_base(r)
        target = f"qvmp_fb_{f}"
        forms = [(False, target, twelve(f))]
        if r.has_wide():
            forms.append((True, target + "l", wide_names(r)))
        for wide, tgt, nm in forms:
            inc.append(f'{{0x{r.code:x}, "{r.mpi}", {{' + ", ".join(f'"{n}"' for n in nm) + "}},")
            if b.hand:
                hdr.append(f"#define QVMP_FNAMES_{tgt[8:]} \\")
                hdr.append(" \\\n".join("    " + a for a in aliases(tgt, nm)))
                hdr.append("")
            else:
                src.append(f"// {r.mpi}{' (wide)' if wide else ''}")
                src.append(signature(b, tgt) + " {")
                src.append(gen_body(b, wide))
                src.append("}")
                src += aliases(tgt, nm)
                src.append("")
    for f, nm in callbacks():
        tgt = f"qvmp_fb_{f}"
        hdr.append(f"#define QVMP_FNAMES_{f} \\")
        hdr.append(" \\\n".join("    " + a for a in aliases(tgt, nm)))
        hdr.append("")
        inc.append('{0x0, "", {' + ", ".join(f'"{n}"' for n in nm) + "}},")
    ge.write(os.path.join(gdir, "fbindings.cpp"), src)
    ge.write(os.path.join(gdir, "fnames.h"), hdr)
    ge.write(os.path.join(gdir, "fortran_names.inc"), inc)


if __name__ == "__main__":
    main()
