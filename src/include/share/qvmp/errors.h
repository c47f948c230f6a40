// Error codes, the message table, the error road and the diagnostic printers.
//
// An error code holds the class in bits 0-6, the reason within the class in
// bits 7-13, the outermost routine's index in bits 14-22, the low seven bits of
// the operating-system error number in bits 23-29 and the user-defined mark in
// bit 30.  Implementations return bare codes (reason * 128 + class); only
// qvmp_uerror adds the routine and system bits, and never to a user-defined
// code, which keeps the value the program was handed.  Everything here works before
// MPI_Init and after MPI_Finalize.
#pragma once
#include <cstdarg>
#include <cstddef>

struct qvmp_comm;

constexpr int QVMP_ALGO_DECLINED = 0x3ffffffe;
constexpr int QVMP_USER_BIT = 0x40000000;
constexpr int QVMP_CLASS_MASK = 0x4000007f;
constexpr int QVMP_MSG_MASK = 0x40003fff;

// Bare codes used across the library.
enum : int {
    QVMP_ERR_BUFFER = 1,
    QVMP_ERR_BUFFER_EXISTS = 129,
    QVMP_ERR_BUFFER_SPACE = 257,
    QVMP_ERR_BUFFER_ALIAS = 385,
    QVMP_ERR_COUNT = 2,
    QVMP_ERR_COUNT_NEG = 130,
    QVMP_ERR_TYPE = 3,
    QVMP_ERR_TYPE_UNCOMMITTED = 131,
    QVMP_ERR_TYPE_NULL = 259,
    QVMP_ERR_TYPE_PERM = 387,
    QVMP_ERR_TYPE_SIG = 515,
    QVMP_ERR_TAG = 4,
    QVMP_ERR_COMM = 5,
    QVMP_ERR_COMM_NULL = 133,
    QVMP_ERR_COMM_INTER = 261,
    QVMP_ERR_COMM_INTRA = 389,
    QVMP_ERR_RANK = 6,
    QVMP_ERR_ROOT = 7,
    QVMP_ERR_GROUP = 8,
    QVMP_ERR_GROUP_NULL = 136,
    QVMP_ERR_OP = 9,
    QVMP_ERR_OP_NULL = 137,
    QVMP_ERR_TOPOLOGY = 10,
    QVMP_ERR_DIMS = 11,
    QVMP_ERR_INFO = 20,
    QVMP_ERR_INFO_NULL = 148,
    QVMP_ERR_INFO_NOKEY = 21,
    QVMP_ERR_INFO_KEY = 22,
    QVMP_ERR_INFO_VALUE = 23,
    QVMP_ERR_WIN = 24,
    QVMP_ERR_WIN_NULL = 152,
    QVMP_ERR_NO_MEM = 32,
    QVMP_ERR_UNKNOWN = 13,
    QVMP_ERR_KEYVAL = 33,
    QVMP_ERR_TRUNCATE = 14,
    QVMP_ERR_INTERN = 16,
    QVMP_ERR_MALLOC = 144,
    QVMP_ERR_INTERN_STATE = 656,
    QVMP_ERR_IN_STATUS = 17,
    QVMP_ERR_PENDING = 18,
    QVMP_ERR_REQUEST = 19,
    QVMP_ERR_REQUEST_NULL = 147,
    QVMP_ERR_ARG = 12,
    QVMP_ERR_ARG_ERRCODE = 140,
    QVMP_ERR_ARG_ERRCLASS = 268,
    QVMP_ERR_ARG_NULL = 524,
    QVMP_ERR_ARG_PERMKEY = 652,
    QVMP_ERR_ARG_PERMTYPE = 780,
    QVMP_ERR_ARG_PERMOP = 908,
    QVMP_ERR_ARG_NULL_ERRH = 1164,
    QVMP_ERR_ARG_NEG_BLOCK = 1292,
    QVMP_ERR_ARG_NEG_KEY = 1420,
    QVMP_ERR_ARG_NEG = 1548,
    QVMP_ERR_OTHER = 15,
    QVMP_ERR_RSEND = 143,
    QVMP_ERR_INIT_TWICE = 271,
    QVMP_ERR_NOT_INIT = 399,
    QVMP_ERR_RESOURCE = 527,
    QVMP_ERR_ERRHANDLER = 655,
    QVMP_ERR_NOT_MAIN = 911,
    QVMP_ERR_ATTR_RESET = 1295, // delete callbacks kept setting the attribute anew
    QVMP_ERR_SPAWN = 34,
    QVMP_ERR_UNSUPPORTED = 50,
    QVMP_ERR_PORT = 51,
    QVMP_ERR_PEER_EXITED = 54, // "there is rank in communication exited"
};

struct qvmp_msg_entry {
    int code;
    const char *text;
};
constexpr int QVMP_NMSG = 103;

extern "C" {
extern const qvmp_msg_entry qvmp_msgtable[QVMP_NMSG];
extern int qvmp_has_been_initialized;
extern int qvmp_syserr;
extern const char *qvmp_progname;
extern int qvmp_mycwid;
extern int qvmp_myrank;

int qvmp_uerror(int routine, qvmp_comm *obj, int code);
[[noreturn]] void qvmp_errfatal(void *obj, int *code);
void qvmp_errreturn(void *obj, int *code);
const char *qvmp_getmsg(int code);
int qvmp_errstring(int code, char *buf, int *len);
void qvmp_getroutine(char *buf, int len, int code);
int qvmp_errlevel(void);
const char *qvmp_rankstring(int cwid, int rank);
void qvmp_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void qvmp_vprintf(const char *name, const char *value, const char *mark, const char *delims);
[[noreturn]] void qvmp_bug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// One diagnostic line: head, the formatted message, and a newline unless the
// message ends with one.  Returns the line's whole length; when that does
// not fit in size - 1 bytes the line is cut and still ends with its newline.
// buf is always terminated (size > 0).
size_t qvmp_diag_line(char *buf, size_t size, const char *head, const char *fmt, va_list ap);
// Message-catalogue hook: returns its text unchanged.
const char *qvmp_nls_text(const char *text);
// Bounded formatting: returns the length written, or -1 when it did not fit.
int qvmp_sprintf(char *buf, int len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
}

// Lookup of user-defined classes and codes (bit 30); null when the value was
// never handed out, "" when it has no string yet.
const char *qvmp_usererr_text(int code);
