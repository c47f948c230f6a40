// Error codes, the message table, the error road and the diagnostic printers.
#include "qvmp/envreg.h"
#include "qvmp/handle_check.h"
#include "qvmp/errors.h"
#include "qvmp/comm.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/flags.h"
#include "qvmp/platform.h"
#include "qvmp/startup/proc.h"
#include "qvmp/routines.h"
#include "qvmp/state.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern "C" {
int qvmp_syserr = 0;
const char *qvmp_progname = "<Vantrel-MPI>";
int qvmp_mycwid = -1;
int qvmp_myrank = -1;

const qvmp_msg_entry qvmp_msgtable[QVMP_NMSG] = {
    {0, "No error"},
    {1, "Invalid buffer pointer"},
    {129, "Invalid buffer pointer: Cannot attach buffer when a buffer already exists"},
    {257, "Invalid buffer pointer: Insufficient space available in user-defined buffer"},
    {385, "Invalid buffer pointer: Arguments must specify different buffers (no aliasing)"},
    {2, "Invalid count argument"},
    {130, "Invalid count argument: Count is negative"},
    {3, "Invalid datatype"},
    {131, "Invalid datatype: Datatype has not been committed"},
    {259, "Invalid datatype: Null datatype"},
    {387, "Invalid datatype: Cannot free permanent datatype"},
    {515, "Source and destination type signatures differ"},
    {4, "Invalid message tag"},
    {5, "Invalid communicator"},
    {133, "Invalid communicator: Null communicator"},
    {261, "Invalid communicator: Intercommunicator is not allowed"},
    {389, "Invalid communicator: Intracommunicator is not allowed"},
    {6, "Invalid rank"},
    {7, "Invalid root"},
    {8, "Invalid group"},
    {136, "Invalid group: Null group"},
    {9, "Invalid operation"},
    {137, "Invalid operation: Null operation"},
    {10, "Invalid topology"},
    {11, "Invalid dimension argument"},
    {139, "Invalid dimension argument: Tensor product size does not match number of nodes"},
    {267, "Invalid dimension argument: Cannot partition nodes as requested"},
    {20, "Invalid `info' object"},
    {148, "Invalid `info' object: Null object"},
    {22, "Invalid `info' key"},
    {23, "Invalid `info' value"},
    {21, "Key not defined in `info'"},
    {24, "Invalid window"},
    {152, "Invalid window: Null window"},
    {280, "Invalid window: Locking disabled"},
    {25, "Invalid base address"},
    {26, "Invalid window size"},
    {27, "Invalid window displacement unit size"},
    {28, "Invalid lock type"},
    {29, "Invalid assert argument"},
    {30, "Conflicting accesses to window"},
    {31, "Wrong synchronization of RMA calls"},
    {32, "Out of \"special\" (shared) memory"},
    {13, "Unknown error"},
    {33, "Invalid key value"},
    {14, "Message truncated"},
    {16, "Internal MPI error"},
    {144, "malloc failed: See malloc(3C) for details"},
    {400, "Unable to store XMPI trace buffer"},
    {528, "malloc failed: Cannot allocate program argument"},
    {656, "Internal MPI error.  Unhandled case or inconsistent state."},
    {17, "Error code is in status"},
    {18, "Pending request (no error)"},
    {19, "Invalid request handle"},
    {147, "Invalid request handle: Null handle"},
    {12, "Invalid argument"},
    {140, "Invalid argument: Invalid error code"},
    {268, "Invalid argument: Invalid error class"},
    {396, "Invalid argument: Invalid error case"},
    {524, "Invalid argument: Null parameter"},
    {652, "Invalid argument: Cannot free permanent attribute key"},
    {780, "Invalid argument: Cannot operate on permanent datatype"},
    {908, "Invalid argument: Cannot free permanent MPI_Op"},
    {1036, "Invalid argument: Address of location given to MPI_ADDRESS does not fit in Fortran integer"},
    {1164, "Invalid argument: Null error handler"},
    {1292, "Invalid argument: Negative block length"},
    {1420, "Invalid argument: Negative attribute key"},
    {1548, "Invalid argument: Negative value"},
    {1676, "Invalid argument: Not integer-aligned"},
    {1804, "Invalid argument: Not address-aligned"},
    {15, "Unclassified error"},
    {143, "Ready send had no matching receive"},
    {271, "Cannot call MPI_Init twice"},
    {399, "MPI calls must be made after MPI_Init and before MPI_Finalize"},
    {527, "Resource limit exceeded: Input buffer too small"},
    {655, "Invalid error handler"},
    {783, "Multiple buffer write"},
    {911, "Only the main thread can call MPI_Finalize"},
    {1039, "Cannot access command line: Program main must be Fortran"},
    {1167, "Send buffer corruption detected"},
    {1295, "Delete callbacks kept setting the attribute anew"},
    {35, "Permission denied"},
    {36, "Error related to the amode passed to MPI_File_open"},
    {37, "Invalid file name(e.g., path name too long)"},
    {38, "An error occured in a user supplied data conversion function"},
    {39, "Conversion function has already been registered"},
    {40, "Invalid file handle"},
    {41, "File exists"},
    {42, "File is currently opened by other process"},
    {43, "Other I/O error"},
    {44, "Nor enough space"},
    {45, "File doesn't exist"},
    {46, "Collective argument not idential on all processes"},
    {47, "Quota exceeded"},
    {48, "Read-only file or file system"},
    {49, "Unsupported datarep passed to MPI_File_set_view"},
    {50, "Unsupported operation such as seeking file sequential access only"},
    {34, "spawn failed"},
    {51, "invalid port name"},
    {179, "function timeout"},
    {52, "unpublish name that has not been published/has been unpublished"},
    {53, "service name has not been published"},
    {54, "there is rank in communication exited"},
};
}

namespace {
char msgbuf[256];
char rankbuf[512];

// The exit status of a failing process: POSIX keeps only the low byte, so a
// status that would read as success becomes 1.
[[noreturn]] void exit_status(int status) {
    if (status != 0 && (status & 0xff) == 0) status = 1;
    std::exit(status);
}

[[noreturn]] void end_process(int level, int status) {
    qvmp_mark_ended(qvmp::ctl::ENDED_ERROR);
    if (level >= 2) std::abort();
    exit_status(status);
}

// Writes a whole line to standard error with one write, so that a process
// ended half-way leaves no half line and the lines of several ranks on one
// stream do not interleave.  Pending stdio output is flushed first
// (qvmp_errlevel) so the order of lines is kept.
void write_line(const char *line, size_t n) {
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, line, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        line += w;
        n -= size_t(w);
    }
}

// The common line prefix: program, rank string, routine name, then tail.
// Built in the caller's buffer: no allocation on the way to qvmp_bug.
struct LineHead {
    char text[1280];
    explicit LineHead(const char *tail) {
        const char *rank = qvmp_rankstring(qvmp_mycwid, qvmp_myrank);
        char routine[512];
        qvmp_getroutine(routine, sizeof routine, qvmp_current_routine);
        std::snprintf(text, sizeof text, "%s: %s%s%s: %s", qvmp_progname, rank ? rank : "",
                      rank ? ": " : "", routine, tail);
    }
};

// Formats head and message into one line and writes it at once.  Lines up
// to the stack buffer need no allocation (qvmp_bug runs when memory is out);
// a longer one is allocated, or cut when that fails.
void print_line(const char *head, const char *fmt, va_list ap) {
    char local[4096];
    va_list again;
    va_copy(again, ap);
    size_t need = qvmp_diag_line(local, sizeof local, head, fmt, ap);
    if (need < sizeof local) {
        write_line(local, need);
    } else if (char *big = static_cast<char *>(std::malloc(need + 1))) {
        write_line(big, qvmp_diag_line(big, need + 1, head, fmt, again));
        std::free(big);
    } else {
        write_line(local, sizeof local - 1);
    }
    va_end(again);
}

void print_linef(const char *head, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void print_linef(const char *head, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    print_line(head, fmt, ap);
    va_end(ap);
}
} // namespace

extern "C" {

const char *qvmp_nls_text(const char *text) { return text; }

size_t qvmp_diag_line(char *buf, size_t size, const char *head, const char *fmt, va_list ap) {
    va_list measure;
    va_copy(measure, ap);
    int m = std::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    size_t hlen = std::strlen(head), mlen = m > 0 ? size_t(m) : 0, flen = std::strlen(fmt);
    const bool newline = flen == 0 || fmt[flen - 1] != '\n';
    size_t need = hlen + mlen + (newline ? 1 : 0);
    if (size == 0) return need;
    if (need < size) {
        std::memcpy(buf, head, hlen);
        std::vsnprintf(buf + hlen, size - hlen, fmt, ap);
        if (newline) buf[need - 1] = '\n';
        buf[need] = '\0';
        return need;
    }
    // cut to fit, still one line that ends with its newline
    std::snprintf(buf, size, "%s", head);
    if (hlen + 1 < size) std::vsnprintf(buf + hlen, size - hlen, fmt, ap);
    if (size >= 2) buf[size - 2] = '\n';
    buf[size - 1] = '\0';
    return need;
}

// A text that does not fit leaves the empty string, never a truncated one.
int qvmp_sprintf(char *buf, int len, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = qvmp_vsnprintf(buf, len, fmt, ap);
    va_end(ap);
    return n;
}

const char *qvmp_getmsg(int code) {
    code &= QVMP_MSG_MASK;
    const char *text = nullptr;
    if (code & QVMP_USER_BIT) {
        text = qvmp_usererr_text(code);
    } else {
        for (const auto &e : qvmp_msgtable) {
            if (e.code == code) {
                text = e.text;
                break;
            }
        }
    }
    if (!text) return nullptr;
    std::snprintf(msgbuf, sizeof msgbuf, "%s", qvmp_nls_text(text));
    return msgbuf;
}

void qvmp_getroutine(char *buf, int len, int code) {
    if (!buf || len <= 0) return;
    if (qvmp_sprintf(buf, len, "%s", qvmp_mpiname(code)) < 0) buf[0] = '\0';
}

int qvmp_errstring(int code, char *buf, int *len) {
    const char *msg = qvmp_getmsg(code);
    if (!msg) return QVMP_ERR_ARG_ERRCODE;
    char routine[64];
    int index = (code >> 14) & 0x1ff;
    qvmp_getroutine(routine, sizeof routine, index << 16);
    int sys = (code >> 23) & 0x7f;
    const char *sep = (index != 0 && routine[0]) ? ": " : "";
    int n;
    if (sys) {
        n = std::snprintf(buf, MPI_MAX_ERROR_STRING, "%s%s%s: %s", sep[0] ? routine : "", sep,
                          msg, std::strerror(sys));
    } else {
        n = std::snprintf(buf, MPI_MAX_ERROR_STRING, "%s%s%s", sep[0] ? routine : "", sep, msg);
    }
    if (n >= MPI_MAX_ERROR_STRING) n = MPI_MAX_ERROR_STRING - 1;
    if (len) *len = n;
    return 0;
}

int qvmp_errlevel(void) {
    int level = int(qvmp::env::integer(qvmp::env::Var::MPI_ERROR_LEVEL));
    std::fflush(stdout);
    std::fflush(stderr);
    return level;
}

const char *qvmp_rankstring(int cwid, int rank) {
    if (cwid < 0 || rank < 0) return nullptr;
    int n;
    if (qvmp_errlevel() == 0) {
        n = qvmp_sprintf(rankbuf, sizeof rankbuf, "Rank %d:%d", cwid, rank);
    } else {
        char host[257];
        if (gethostname(host, 256) != 0) host[0] = '\0';
        host[256] = '\0';
        n = qvmp_sprintf(rankbuf, sizeof rankbuf, "%s%s(pid-%d) Rank %d:%d", host,
                         host[0] ? ":" : "", static_cast<int>(getpid()), cwid, rank);
    }
    return n < 0 ? nullptr : rankbuf;
}

void qvmp_printf(const char *fmt, ...) {
    if (!fmt) qvmp_bug("qvmp_printf: null fmt");
    fmt = qvmp_nls_text(fmt);
    qvmp_errlevel();
    va_list ap;
    va_start(ap, fmt);
    print_line(LineHead("").text, fmt, ap);
    va_end(ap);
}

void qvmp_vprintf(const char *name, const char *value, const char *mark, const char *delims) {
    size_t nlen = std::strlen(name), vlen = std::strlen(value);
    char *buf = static_cast<char *>(std::malloc(nlen + vlen + 101));
    if (!buf) qvmp_bug("malloc failed: %s", std::strerror(errno));
    size_t before = static_cast<size_t>(mark - value);
    if (before > vlen) before = vlen;
    size_t tok = before;
    if (tok < vlen) tok++; // the marked character itself, even when it is a delimiter
    while (tok < vlen && !std::strchr(delims, value[tok])) tok++;
    std::snprintf(buf, nlen + vlen + 101, "%.*s<<<%.*s>>>%s", static_cast<int>(before), value,
                  static_cast<int>(tok - before), value + before, value + tok);
    qvmp_printf("%s=%s", name, buf);
    std::free(buf);
}

void qvmp_bug(const char *fmt, ...) {
    int level = qvmp_errlevel();
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        print_line(LineHead("Internal Error: ").text, fmt, ap);
        va_end(ap);
    }
    end_process(level, 1);
}

void qvmp_errfatal(void * /*obj*/, int *codep) {
    int level = qvmp_errlevel();
    int code = *codep;
    // The exit status is the error class; a user-defined class n exits with n
    // (its bit 30 would be lost to the status byte), and a code without a
    // class exits with 15.
    int status = code & 0x7f;
    if (status == 0) status = MPI_ERR_OTHER;
    char text[MPI_MAX_ERROR_STRING];
    int len = 0;
    if (qvmp_errstring(code, text, &len) != 0 &&
        qvmp_sprintf(text, sizeof text, "Error code: 0x%x", code) < 0) {
        print_linef("", "%s: Error code 0x%x: Class %d\n", qvmp_progname, code, status);
        end_process(level, status);
    }
    std::fflush(stderr);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    const char *rank = qvmp_rankstring(qvmp_mycwid, qvmp_myrank);
    print_linef("", "%s: %s%s%s\n", qvmp_progname, rank ? rank : "", rank ? ": " : "", text);
    end_process(level, status);
}

void qvmp_errreturn(void * /*obj*/, int * /*code*/) {}

int qvmp_uerror(int routine, qvmp_comm *obj, int code) {
    int saved = qvmp_current_routine;
    qvmp_current_routine = routine;
    if (code == QVMP_ALGO_DECLINED) {
        qvmp_current_routine = saved;
        return code;
    }
    // A code the program made (bit 30, from MPI_Add_error_class or _code, as
    // a callback returns it) stays the value the program was given: routine
    // or system bits would make it one that MPI_Error_class refuses.  It
    // still reaches the handler.
    const bool user = (code & QVMP_USER_BIT) != 0;
    int composed = user ? code
                        : (code & 0xc0003fff) | (qvmp_code_index(routine) << 14) |
                              ((qvmp_syserr & 0x7f) << 23);
    qvmp_syserr = 0;
    if (!user && composed == code) {
        qvmp_current_routine = saved;
        return code;
    }
    if (qvmp_has_been_initialized != 1) {
        obj = nullptr;
    } else if (!obj) {
        obj = &qvmp_comm_world;
    } else if (!qvmp_comm_live(obj)) {
        // a handle that names no live communicator or window (freed, or
        // garbage): the handler of MPI_COMM_WORLD reports the error, the
        // record is not read
        obj = &qvmp_comm_world;
    }
    if (qvmp_flags.noerrhandler) {
        qvmp_current_routine = saved;
        return composed;
    }
    if (!obj || qvmp_flags.allfatal || !obj->errhandler) qvmp_errfatal(obj, &composed);
    qvmp_errhandler_invoke(obj, &composed, true);
    qvmp_current_routine = saved;
    return composed;
}

} // extern "C"
