#!/usr/bin/env python3
"""Write mpif.h, the Fortran interface, from the constants of mpi.h.

Usage: gen_mpif.py <mpi.h> <mpif.h> [<fortran_ctypes.h>]

The file reads as fixed form and as free form alike: every statement starts in
column 7 and ends before column 73, comments start with ! in column 1, and no
statement is continued.

Every predefined object that mpi.h names has a Fortran handle: the fixed
indexes of HANDLES, then the C datatypes of mpi.h's datatype table that have
none there, numbered on in the table's order.  The third file gives the
library those records in that order, so both sides number them alike.
"""
import re
import sys

# Fortran handles: the fixed indexes the library gives the predefined objects.
HANDLES = [
    ("MPI_COMM_WORLD", 0), ("MPI_COMM_SELF", 1), ("MPI_GROUP_EMPTY", 2),
    ("MPI_MAX", 3), ("MPI_MIN", 4), ("MPI_SUM", 5), ("MPI_PROD", 6), ("MPI_LAND", 7),
    ("MPI_BAND", 8), ("MPI_LOR", 9), ("MPI_BOR", 10), ("MPI_LXOR", 11), ("MPI_BXOR", 12),
    ("MPI_MAXLOC", 13), ("MPI_MINLOC", 14), ("MPI_INTEGER", 15), ("MPI_REAL", 16),
    ("MPI_DOUBLE_PRECISION", 17), ("MPI_COMPLEX", 18), ("MPI_LOGICAL", 19),
    ("MPI_CHARACTER", 20), ("MPI_BYTE", 21), ("MPI_PACKED", 22), ("MPI_UB", 23),
    ("MPI_LB", 24), ("MPI_2REAL", 25), ("MPI_2DOUBLE_PRECISION", 26), ("MPI_2INTEGER", 27),
    ("MPI_INTEGER1", 28), ("MPI_INTEGER2", 29), ("MPI_INTEGER4", 30), ("MPI_REAL4", 31),
    ("MPI_REAL8", 32), ("MPI_DOUBLE_COMPLEX", 33), ("MPI_ERRORS_ARE_FATAL", 34),
    ("MPI_ERRORS_RETURN", 35), ("MPI_INTEGER8", 36), ("MPI_REAL16", 37), ("MPI_REPLACE", 38),
    ("MPI_2COMPLEX", 39), ("MPI_2DOUBLE_COMPLEX", 40), ("MPI_AINT", 41), ("MPI_OFFSET", 42),
    # 43 is the parent communicator of a spawned job
    ("MPI_COMPLEX8", 44), ("MPI_COMPLEX16", 45), ("MPI_COMPLEX32", 46), ("MPI_C_BOOL", 47),
    ("MPI_INT8_T", 48), ("MPI_INT16_T", 49), ("MPI_INT32_T", 50), ("MPI_INT64_T", 51),
    ("MPI_UINT8_T", 52), ("MPI_UINT16_T", 53), ("MPI_UINT32_T", 54), ("MPI_UINT64_T", 55),
    ("MPI_C_COMPLEX", 56), ("MPI_C_FLOAT_COMPLEX", 56), ("MPI_C_DOUBLE_COMPLEX", 57),
    ("MPI_C_LONG_DOUBLE_COMPLEX", 58),
]
NULLS = ["MPI_COMM_NULL", "MPI_GROUP_NULL", "MPI_DATATYPE_NULL", "MPI_OP_NULL",
         "MPI_REQUEST_NULL", "MPI_ERRHANDLER_NULL", "MPI_INFO_NULL", "MPI_WIN_NULL",
         "MPI_FILE_NULL"]
FORTRAN_ONLY = [("MPI_STATUS_SIZE", 8), ("MPI_SOURCE", 1), ("MPI_TAG", 2), ("MPI_ERROR", 3),
                ("MPI_ADDRESS_KIND", 8), ("MPI_OFFSET_KIND", 8)]
# Sentinels: the COMMON blocks whose cells the library recognises by address.
SENTINELS = [
    ("INTEGER", "MPI_BOTTOM", "", "MPI_F_BOTTOM"),
    ("INTEGER", "MPI_IN_PLACE", "", "MPI_F_IN_PLACE"),
    ("INTEGER", "MPI_STATUS_IGNORE", "(MPI_STATUS_SIZE)", "MPI_F_STATUS_IGNORE"),
    ("INTEGER", "MPI_STATUSES_IGNORE", "(MPI_STATUS_SIZE,1)", "MPI_F_STATUSES_IGNORE"),
    ("INTEGER", "MPI_ERRCODES_IGNORE", "(1)", "MPI_F_ERRCODES_IGNORE"),
    ("CHARACTER*1", "MPI_ARGV_NULL", "(1)", "MPI_F_ARGV_NULL"),
    ("CHARACTER*1", "MPI_ARGVS_NULL", "(1,1)", "MPI_F_ARGVS_NULL"),
    ("INTEGER", "MPI_UNWEIGHTED", "(1)", "MPI_F_UNWEIGHTED"),
    # width probes: the library reads the size of the program's blocks
    ("INTEGER", "QVMP_FINT", "", "QVMP_FINT"),
    ("REAL", "QVMP_FREAL", "", "QVMP_FREAL"),
    ("DOUBLE PRECISION", "QVMP_FDBLE", "", "QVMP_FDBLE"),
]
CALLBACKS = ["MPI_NULL_COPY_FN", "MPI_NULL_DELETE_FN", "MPI_DUP_FN",
             "MPI_COMM_NULL_COPY_FN", "MPI_COMM_NULL_DELETE_FN", "MPI_COMM_DUP_FN",
             "MPI_TYPE_NULL_COPY_FN", "MPI_TYPE_NULL_DELETE_FN", "MPI_TYPE_DUP_FN",
             "MPI_WIN_NULL_COPY_FN", "MPI_WIN_NULL_DELETE_FN", "MPI_WIN_DUP_FN"]


def handle_defines(text):
    """The handle names of mpi.h and the exported record each one names."""
    return re.findall(r"^#define\s+(MPI_[A-Z0-9_]+)\s+\(&(qvmp_[a-z0-9_]+)\)", text, re.M)


def datatype_table(text):
    """The rows of QVMP_DATATYPES: (handle name, record), in order."""
    m = re.search(r"^#define QVMP_DATATYPES\(X\)((?:.*\\\n)*.*)$", text, re.M)
    assert m, "mpi.h has no QVMP_DATATYPES table"
    return re.findall(r"X\((MPI_[A-Z0-9_]+),\s*(qvmp_[a-z0-9_]+)\)", m.group(1))


def c_datatype_handles(text):
    """The C datatypes' handles: (name, index) for every handle name of mpi.h
    whose record HANDLES does not number, and the records in index order."""
    record_of = dict(handle_defines(text))
    fixed = {record_of[n] for n, _ in HANDLES if n in record_of}
    first = max(v for _, v in HANDLES) + 1
    index, records = {}, []
    for _, rec in datatype_table(text):
        if rec not in fixed and rec not in index:
            index[rec] = first + len(records)
            records.append(rec)
    named = {n for n, _ in HANDLES}
    out = []
    for name, rec in handle_defines(text):
        if name in named:
            continue
        assert rec in index, f"{name} has no Fortran handle"
        out.append((name, index[rec]))
    return out, first, records


def write_if_changed(dst, text):
    try:
        if open(dst).read() == text:
            return
    except OSError:
        pass
    open(dst, "w").write(text)


def ctypes_header(first, records):
    L = ["// Generated by gen_mpif.py from mpi.h: the C datatypes' records in the",
         "// order of their fixed Fortran handles, which mpif.h gives the same",
         "// numbers.",
         "#pragma once",
         "#include <mpi.h>",
         "",
         "namespace qvmp::fortran {",
         f"constexpr int kFirstCtypeHandle = {first};",
         "inline qvmp_dtype *const kCtypeRecords[] = {"]
    L += [f"    &{rec}," for rec in records]
    L += ["};",
          "// The first index past the fixed handles.",
          f"constexpr int kFixedHandles = {first + len(records)};",
          "} // namespace qvmp::fortran", ""]
    return "\n".join(L)


def constants(path):
    out = []
    for line in open(path):
        m = re.match(r"^#define\s+(MPI_[A-Z0-9_]+)\s+\(?(-?\d+)\)?\s*(/\*.*)?$", line)
        if m:
            out.append((m.group(1), int(m.group(2))))
    return out


def stmt(text):
    line = "      " + text
    assert len(line) <= 72, line
    return line


def main():
    src, dst = sys.argv[1], sys.argv[2]
    ctypes, first, records = c_datatype_handles(open(src).read())
    L = ["! mpif.h: the Fortran interface of the Vantrel MPI library.",
         "! Generated from mpi.h; reads as fixed form and as free form.", "!"]

    def param(name, value):
        L.append(stmt(f"INTEGER {name}"))
        L.append(stmt(f"PARAMETER ({name}={value})"))

    L.append("! Status layout and kinds")
    for n, v in FORTRAN_ONLY:
        param(n, v)
    L.append("! Constants")
    seen = {n for n, _ in FORTRAN_ONLY}
    for n, v in constants(src):
        if n not in seen:
            seen.add(n)
            param(n, v)
    L.append("! Predefined handles")
    for n, v in HANDLES:
        param(n, v)
    L.append("! C datatypes")
    for n, v in ctypes:
        param(n, v)
    for n in NULLS:
        param(n, -1)
    L.append("! Sentinels")
    for typ, name, dims, block in SENTINELS:
        L.append(stmt(f"{typ} {name}{dims}"))
        L.append(stmt(f"COMMON /{block}/ {name}"))
    L.append("! Predefined callbacks and clocks")
    for n in CALLBACKS:
        L.append(stmt(f"EXTERNAL {n}"))
    L.append(stmt("DOUBLE PRECISION MPI_WTIME, MPI_WTICK"))
    L.append(stmt("EXTERNAL MPI_WTIME, MPI_WTICK"))
    write_if_changed(dst, "\n".join(L) + "\n")
    if len(sys.argv) > 3:
        write_if_changed(sys.argv[3], ctypes_header(first, records))


if __name__ == "__main__":
    main()
