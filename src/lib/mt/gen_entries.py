#!/usr/bin/env python3
"""Generate the library's entry layer from its two tables.

routine_names.txt  the routine table: index and name of every routine code
routines.tbl       the exported C routines: wide form, error object, extras, signature

Outputs (into the directory given):
  include/mpi_proto.h      public prototypes, plain and wide, with PMPI_ names
  gen/qvmp_codes.h         routine-code constants and implementation prototypes
  gen/routine_table.cpp    qvmp_mpinames[339]
  gen/entries.cpp          the exported entries with their aliases
  gen/tmpi_plain.cpp       plain implementation entries that continue in the wide ones
  gen/exported_names.inc   groups of names that must resolve to one address
"""
import os
import re
import sys

CLASS_ROWS = {
    1: [6, 7, 8, 9, 10, 14, 15, 20, 26, 28, 29, 30, 36, 45, 46, 47, 51, 70, 71, 72, 86, 87,
        92, 93, 94, 159, 178, 234, 326, 332, 333, 337],
    2: [155, 227, 239, 265, 266, 268, 269, 271, 273, 274, 275, 276, 277, 278, 279, 280, 281,
        282, 283, 284, 285, 305, 307, 309],
    3: [267, 272],
    4: [160, 171, 172, 235, 236, 238, 263],
    5: [163, 166, 176, 177, 300],
}
FLAG_START = [69, 73, 74, 75, 76, 77, 101, 102, 106, 107, 108, 110]
FLAG_TEST = [106, 107, 108, 110]
FLAG_ACCEPT = [163, 300]


def routine_codes(names):
    cls = {}
    for c, rows in CLASS_ROWS.items():
        for r in rows:
            cls[r] = c
    codes = []
    for i in range(len(names)):
        code = (i << 16) | (cls.get(i, 0) << 12) if i else 0
        if i in FLAG_START:
            code |= 0x2000000
        if i in FLAG_TEST:
            code |= 0x4000000
        if i in FLAG_ACCEPT:
            code |= 0x8000000
        codes.append(code)
    return codes


def read_names(path):
    names = []
    for line in open(path):
        line = line.rstrip("\n")
        if not line or line.startswith("#"):
            continue
        idx, name = line.split(" ", 1)
        assert int(idx) == len(names), line
        names.append(name)
    return names


class Param:
    def __init__(self, text):
        self.text = text.strip()
        m = re.match(r"^(.*?)([A-Za-z_][A-Za-z0-9_]*)((?:\[[^\]]*\])*)$", self.text)
        if not m:
            raise ValueError("bad parameter: " + text)
        self.type, self.name, self.arr = m.group(1).strip(), m.group(2), m.group(3)

    def is_count(self):
        return re.search(r"\bN\b", self.type) is not None

    def is_count_ptr(self):
        return self.is_count() and "*" in self.type and "const" not in self.type

    def decl(self, wide):
        t = re.sub(r"\bN\b", "long" if wide else "int", self.type)
        if wide:
            t = t.replace("MPI_User_function", "MPI_User_functionL")
        sep = "" if t.endswith("*") else " "
        return f"{t}{sep}{self.name}{self.arr}"


class Routine:
    def __init__(self, line, codes, byname):
        f = [x.strip() for x in line.split(";")]
        assert len(f) == 6, line
        name, self.wide, self.obj, extras, self.ret, params = f
        self.ext = name.startswith("QV:")
        self.base = name[3:] if self.ext else name
        self.extras = dict((e.split("=") + [None])[:2] for e in extras.split(",") if e.strip())
        parts = [] if params == "void" else [p for p in params.split(",")]
        self.variadic = any(p.strip() == "..." for p in parts)
        self.params = [Param(p) for p in parts if p.strip() != "..."]
        full = ("MPIQV_" if self.ext else "MPI_") + self.base
        if full not in byname:
            raise SystemExit(f"{full}: no row in the routine table")
        self.index = byname[full]
        self.code = codes[self.index]

    # exported names
    @property
    def mpi(self):
        return ("MPIQV_" if self.ext else "MPI_") + self.base

    @property
    def pmpi(self):
        return "P" + self.mpi

    @property
    def qvmpi(self):
        return ("QVMPIQV_" if self.ext else "QVMPI_") + self.base

    @property
    def tmpi(self):
        return ("TMPIQV_" if self.ext else "TMPI_") + self.base

    def wide_names(self):
        b = self.base
        return [f"MPI_{b}L", f"PMPI_{b}L", f"TMPI_{b}L", f"MPI_LONG_{b}", f"PMPI_LONG_{b}",
                f"QVMPI_LONG_{b}"]

    def sig(self, name, wide=False):
        ps = ", ".join(p.decl(wide) for p in self.params) or "void"
        ret = self.ret
        return f"{ret} {name}({ps})"

    def args(self):
        return ", ".join(p.name for p in self.params)

    def has_wide(self):
        return self.wide != "-"


def errobj(r):
    if r.obj == "world":
        return "&qvmp_comm_world"
    if r.obj == "self":
        return "&qvmp_comm_self"
    if r.obj == "comm":
        p = [p for p in r.params if p.type == "MPI_Comm"]
        return f"qvmp_errobj({p[0].name})"
    if r.obj == "win":
        return "qvmp_errobj(win)"
    return None


# Profile recorders of the collective entries: peer, datatype, count pointer,
# extra argument (the wide entry records; counts are long there).
COLL_RECORDS = {
    "Allgather": ("0", "sendtype", "&sendcount", "nullptr"),
    "Allgatherv": ("0", "sendtype", "&sendcount", "nullptr"),
    "Alltoall": ("0", "sendtype", "&sendcount", "nullptr"),
    "Alltoallv": ("0", "sendtype", "sendcounts", "nullptr"),
    "Alltoallw": ("0", "sendtypes", "sendcounts", "nullptr"),
    "Allreduce": ("0", "datatype", "&count", "op"),
    "Exscan": ("0", "datatype", "&count", "op"),
    "Scan": ("0", "datatype", "&count", "op"),
    "Reduce_scatter_block": ("0", "datatype", "&recvcount", "op"),
    "Reduce_scatter": ("0", "datatype", "recvcounts", "op"),
    "Reduce": ("root", "datatype", "&count", "op"),
    "Bcast": ("root", "datatype", "&count", "nullptr"),
    "Gather": ("root", "sendtype", "&sendcount", "nullptr"),
    "Gatherv": ("root", "sendtype", "&sendcount", "nullptr"),
    "Scatter": ("root", "sendtype", "&sendcount", "nullptr"),
    "Scatterv": ("root", "sendtype", "sendcounts", "nullptr"),
}


# The blocking sends: (datatype, count pointer) of the message they record.
BLOCK_SEND_RECORDS = {
    "Send": ("datatype", "&count"),
    "Bsend": ("datatype", "&count"),
    "Ssend": ("datatype", "&count"),
    "Rsend": ("datatype", "&count"),
    "Sendrecv": ("sendtype", "&sendcount"),
    "Sendrecv_replace": ("datatype", "&count"),
}


# The blocking routines whose one body serves both levels and whose entry
# answers MPI_PROC_NULL first at level 3, before the body's checks, as that
# level's entries always have: (peer arguments, all MPI_PROC_NULL for the
# answer; status argument or None).
PROC_NULL_FIRST = {
    "Send": (("dest",), None),
    "Bsend": (("dest",), None),
    "Ssend": (("dest",), None),
    "Rsend": (("dest",), None),
    "Recv": (("source",), "status"),
    "Probe": (("source",), "status"),
    "Sendrecv": (("dest", "source"), "status"),
}


def road_name(r):
    return "qvmp_mt_" + r.base.lower()


def lock_object(r):
    """The object whose collective lock a collective entry takes."""
    if "lockref" in r.extras:
        p = r.params[0]
        deref = f"qvmp_errobj(*{p.name})"
        obj = f"({p.name} ? {deref} : nullptr)"
        if "ha" in r.extras:
            obj = f"(qvmp_hamode ? nullptr : {obj})"
        return obj
    if r.obj == "self":
        return "&qvmp_comm_self"
    if r.obj == "win":
        return "qvmp_errobj(win)"
    return errobj(r)


def frame_body(r, call, wide, coll=True):
    """A full entry frame around one implementation call."""
    init = "false" if "noinit" in r.extras else "true"
    zero = {"int": "0", "double": "0.0"}.get(r.ret, "0")
    code = f"{r.mpi.upper()}_CODE"
    lines = []
    if r.obj == "none":
        lines.append(f"    qvmp::EntryFrame f;")
        lines.append(f"    if (!qvmp::entry_begin(f, {code}, {init})) return {zero};")
        lines.append(f"    {r.ret} rc = {call};")
        lines.append(f"    qvmp::entry_end(f);")
        lines.append(f"    return rc;")
        return "\n".join(lines)
    lines.append(f"    qvmp::EntryFrame f;")
    lines.append(f"    if (!qvmp::entry_begin(f, {code}, {init})) return f.result;")
    if "curcomm" in r.extras:
        lines.append("    qvmp_current_comm = comm;")
    slot = r.extras.get("coll")
    if coll and slot is not None and "road" not in r.extras:
        lines.append("    pthread_mutex_t *held = nullptr;")
        lines.append(f"    int rc = qvmp_coll_enter(f.token, {lock_object(r)}, {slot}, &held);")
        lines.append("    if (rc == 0) {")
        lines.append(f"        rc = {call};")
        rec = COLL_RECORDS.get(r.base) if wide else None
        if rec:
            peer, typ, cnt, extra = rec
            lines.append(f"        if (rc == 0 && qvmp_instrument_on) qvmp_mt_record({code}, comm, {peer}, {typ}, {cnt}, {extra});")
        if "lockref" in r.extras:
            p = r.params[0].name
            lines.append(f"        // a successful free released the record and its locks")
            lines.append(f"        if (!{p} || !*{p}) held = nullptr;")
        lines.append("        qvmp_coll_leave(held);")
        lines.append("    }")
    else:
        lines.append(f"    int rc = {call};")
        # The blocking sends record here, at every thread level.
        send = BLOCK_SEND_RECORDS.get(r.base) if wide else None
        if send:
            typ, cnt = send
            lines.append(f"    if (rc == 0 && qvmp_instrument_on)")
            lines.append(f"        qvmp_mt_record({code}, comm, dest, {typ}, {cnt}, nullptr);")
    if "rec" in r.extras:
        if r.base in ("Start", "Startall"):
            n = "1" if r.base == "Start" else "count"
            arr = "request" if r.base == "Start" else "array_of_requests"
            lines.append(f"    if (rc == 0 && qvmp_instrument_on) qvmp_record_requests({code}, {arr}, {n});")
        else:
            lines.append(f"    if (rc == 0 && qvmp_instrument_on) qvmp_record_send({code}, comm, dest, datatype, &count);")
    if "rref" in r.extras:
        lines.append(f"    if (rc == 0 && qvmp_instrument_on) qvmp_record_ref({code}, comm, root, datatype, count);")
    lines.append(f"    return qvmp::entry_end(f, {errobj(r)}, rc);")
    return "\n".join(lines)


def impl_call(r, wide):
    """What an entry calls: its road, its body or its implementation."""
    impl = f"TMPI_LONG_{r.base}" if wide else r.tmpi
    if "body" in r.extras:
        return f"{r.extras['body']}({r.args()})"
    if "road" in r.extras and not (wide and r.wide == "arr"):
        return f"{road_name(r)}(f.token{', ' if r.params else ''}{r.args()})"
    if r.base in PROC_NULL_FIRST:
        # At level 3 a call with MPI_PROC_NULL returns at once, its other
        # arguments unread; below it the body's checks come first.
        peers, status = PROC_NULL_FIRST[r.base]
        null = " && ".join(f"{p} == MPI_PROC_NULL" for p in peers)
        answer = f"qvmp::status::proc_null_answer({status})" if status else "0"
        return f"qvmp_threadlevel == MPI_THREAD_MULTIPLE && {null} ? {answer} : {impl}({r.args()})"
    return f"{impl}({r.args()})"


def gen(outdir, names, routines, codes):
    inc = os.path.join(outdir, "include")
    gdir = os.path.join(outdir, "gen")
    os.makedirs(inc, exist_ok=True)
    os.makedirs(gdir, exist_ok=True)

    # ---- public prototypes
    h = ["/* Generated from the routine table; do not edit. */",
         "#ifndef VXMPI_MPI_PROTO_H", "#define VXMPI_MPI_PROTO_H",
         "#ifdef __cplusplus", 'extern "C" {', "#endif"]
    for r in routines:
        if r.base == "Pcontrol":
            h.append("int MPI_Pcontrol(const int level, ...);")
            h.append("int PMPI_Pcontrol(const int level, ...);")
            continue
        h.append(r.sig(r.mpi) + ";")
        h.append(r.sig(r.pmpi) + ";")
        if r.has_wide():
            for n in r.wide_names():
                if n.startswith("TMPI_") or n.startswith("QVMPI_"):
                    continue
                h.append(r.sig(n, True) + ";")
    h += ["#ifdef __cplusplus", "}", "#endif", "#endif"]
    write(os.path.join(inc, "mpi_proto.h"), h)

    # ---- internal: codes and implementation prototypes
    c = ["// Generated from the routine table; do not edit.",
         "#pragma once", '#include "mpi.h"', "", "// Routine codes, by routine name."]
    for i, n in enumerate(names):
        if re.match(r"^[A-Za-z_][A-Za-z0-9_]*$", n):
            c.append(f"#define {n.upper()}_CODE 0x{codes[i]:x}")
    c.append("#define QVMP_SIGNAL_HANDLER_CODE 0x%x" % codes[330])
    c.append("#define QVMP_BREAK_MESG_CODE 0x%x" % codes[331])
    c += ["", 'extern "C" {', "// Implementation entries."]
    for r in routines:
        if r.base == "Pcontrol":
            c.append("int TMPI_Pcontrol(int level);")
            continue
        c.append(r.sig(r.tmpi) + ";")
        if r.has_wide():
            c.append(r.sig("TMPI_LONG_" + r.base, True) + ";")
    c.append("// Roads of the entries, written by hand in src/lib/mt.")
    for r in routines:
        if "road" in r.extras or r.wide == "arr":
            ps = ", ".join(["int token"] + [p.decl(False) for p in r.params])
            c.append(f"int {road_name(r)}({ps});")
    c.append("// Exported aliases of the entries.")
    for r in routines:
        if r.base == "Pcontrol":
            c.append("int QVMPI_Pcontrol(const int level, ...);")
            continue
        c.append(r.sig(r.qvmpi) + ";")
        if r.has_wide():
            c.append(r.sig(f"TMPI_{r.base}L", True) + ";")
            c.append(r.sig(f"QVMPI_LONG_{r.base}", True) + ";")
    c.append("}")
    write(os.path.join(gdir, "qvmp_codes.h"), c)

    # ---- routine table
    t = ["// Generated from the routine table; do not edit.", '#include "qvmp/routines.h"', "",
         "const qvmp_mpiname_row qvmp_mpinames[QVMP_NROUTINES] = {"]
    for i, n in enumerate(names):
        t.append(f'    {{0x{codes[i]:x}u, "{n}"}},')
    t.append("};")
    write(os.path.join(gdir, "routine_table.cpp"), t)

    # ---- entries
    e = ["// Generated from the routine table; do not edit.",
         "// Each entry runs the common frame around its implementation entry;",
         "// the other names of an entry are aliases of one definition.",
         '#include "qvmp/frame.h"', '#include "qvmp/mt.h"', '#include "qvmp/pt2pt.h"',
         '#include "qvmp_codes.h"', ""]

    def alias(target, name, weak):
        w = "weak, " if weak else ""
        return f'extern "C" __attribute__(({w}alias("{target}"))) decltype({target}) {name};'

    for r in routines:
        if "hand" in r.extras:
            continue
        e.append(f"// {r.mpi}")
        if "die" in r.extras:
            e.append(f'extern "C" {r.sig(r.pmpi)} {{')
            for p in r.params:
                e.append(f"    (void){p.name};")
            e.append(f'    qvmp_bug("{r.mpi} is not yet thread safe");')
            e.append("}")
        elif r.wide == "fwd":
            wide = f"PMPI_{r.base}L"
            e.append(f'extern "C" {r.sig(wide, True)} {{')
            e.append(frame_body(r, impl_call(r, True), True))
            e.append("}")
            e.append(f'extern "C" {r.sig(r.pmpi)} {{ return {wide}({r.args()}); }}')
        elif r.wide == "int":
            wide = f"PMPI_{r.base}L"
            e.append(f'extern "C" {r.sig(wide, True)} {{')
            e.append(frame_body(r, impl_call(r, True), True))
            e.append("}")
            # the plain entry passes its int outputs through long locals
            e.append(f'extern "C" {r.sig(r.pmpi)} {{')
            callargs = []
            pre, post = [], []
            for p in r.params:
                if p.is_count_ptr():
                    pre.append(f"    long l_{p.name} = 0;")
                    if r.base in ("Pack", "Unpack"):
                        pre.append(f"    if ({p.name}) l_{p.name} = *{p.name};")
                    callargs.append(f"{p.name} ? &l_{p.name} : nullptr")
                    post.append(f"    if ({p.name}) *{p.name} = qvmp_int_result(l_{p.name});")
                else:
                    callargs.append(p.name)
            e.append("    qvmp::EntryFrame f;")
            e.append(f"    if (!qvmp::entry_begin(f, {r.mpi.upper()}_CODE, true)) return f.result;")
            e += pre
            e.append(f"    int rc = {wide}({', '.join(callargs)});")
            e += post
            e.append(f"    return qvmp::entry_end(f, {errobj(r)}, rc);")
            e.append("}")
        elif r.wide in ("arr", "own"):
            wide = f"PMPI_{r.base}L"
            e.append(f'extern "C" {r.sig(wide, True)} {{')
            e.append(frame_body(r, impl_call(r, True), True))
            e.append("}")
            e.append(f'extern "C" {r.sig(r.pmpi)} {{')
            if r.wide == "arr":
                # the array copy takes the lock itself, after copying
                e.append(frame_body(r, f"{road_name(r)}(f.token, {r.args()})", False, coll=False))
            elif "coll" in r.extras:
                # continues in the wide entry, which runs nested
                e.append(frame_body(r, f"{wide}({r.args()})", False))
            else:
                e.append(frame_body(r, impl_call(r, False), False))
            e.append("}")
        else:
            e.append(f'extern "C" {r.sig(r.pmpi)} {{')
            e.append(frame_body(r, impl_call(r, False), False))
            e.append("}")
        e.append(alias(r.pmpi, r.mpi, True))
        e.append(alias(r.pmpi, r.qvmpi, False))
        if r.has_wide():
            w = f"PMPI_{r.base}L"
            for n in r.wide_names():
                if n == w:
                    continue
                e.append(alias(w, n, n.startswith("MPI_")))
        e.append("")
    write(os.path.join(gdir, "entries.cpp"), e)

    # ---- plain implementation entries that continue in the wide ones
    s = ["// Generated from the routine table; do not edit.",
         "// The plain (int-count) implementation entries of routines whose work is",
         "// done by the wide one: counts are widened, and widened results narrowed.",
         '#include "qvmp/frame.h"', '#include "qvmp_codes.h"', ""]

    # Op_create's plain entry is its own implementation; Type_size's is
    # written by hand (src/lib/dtype/dtype_query.cpp).
    plain_by_hand = ("Op_create", "Type_size")
    for r in routines:
        if r.wide not in ("fwd", "own", "int") or r.base in plain_by_hand:
            continue
        s.append(f'extern "C" {r.sig(r.tmpi)} {{')
        callargs, pre, post = [], [], []
        for p in r.params:
            if p.is_count_ptr():
                pre.append(f"    long l_{p.name} = {p.name} ? *{p.name} : 0;")
                callargs.append(f"{p.name} ? &l_{p.name} : nullptr")
                post.append(f"    if ({p.name}) *{p.name} = qvmp_int_result(l_{p.name});")
            else:
                callargs.append(p.name)
        s += pre
        s.append(f"    int rc = TMPI_LONG_{r.base}({', '.join(callargs)});")
        s += post
        s.append("    return rc;")
        s.append("}")
        s.append("")
    write(os.path.join(gdir, "tmpi_plain.cpp"), s)

    # ---- names that must share one address
    g = ["// Generated: groups of exported names that reach one entry."]
    for r in routines:
        grp = [r.mpi, r.pmpi, r.qvmpi]
        g.append("{" + ", ".join(f'"{n}"' for n in grp) + "},")
        if r.has_wide():
            g.append("{" + ", ".join(f'"{n}"' for n in r.wide_names()) + "},")
        g.append("{" + f'"{r.tmpi}"' + "},")
        if r.has_wide():
            g.append("{" + f'"TMPI_LONG_{r.base}"' + "},")
    write(os.path.join(gdir, "exported_names.inc"), g)


def write(path, lines):
    text = "\n".join(lines) + "\n"
    try:
        if open(path).read() == text:
            return
    except OSError:
        pass
    open(path, "w").write(text)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    outdir = sys.argv[1]
    names = read_names(os.path.join(here, "routine_names.txt"))
    assert len(names) == 339
    codes = routine_codes(names)
    byname = {n: i for i, n in enumerate(names)}
    routines = []
    for line in open(os.path.join(here, "routines.tbl")):
        if line.strip() and not line.startswith("#"):
            routines.append(Routine(line, codes, byname))
    seen = set()
    for r in routines:
        assert r.mpi not in seen, r.mpi
        seen.add(r.mpi)
    nwide = sum(1 for r in routines if r.has_wide())
    assert nwide == 61, nwide
    assert sum(1 for r in routines if not r.ext) == 249
    gen(outdir, names, routines, codes)


if __name__ == "__main__":
    main()
