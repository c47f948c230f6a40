// Configuration: the old-name compatibility mode, the lookup of
// product-prefixed variables and the configuration files of a job of one.
//
// qvmp_compat_init runs first in MPI_Init and again in the device start-up;
// qvmp_getenv may be called at any time from any thread and only reads.
// qvmp_conf_read runs once, while MPI_PROC is parsed in a process started
// without the launcher; its settings reach every variable read after it.
// The files only set variables: nothing in them is ever run.
#pragma once
#include <cstdio>
#include <string>

// Compatibility modes (VXMPI_QVCOMPAT).
enum : int {
    QVMP_COMPAT_NONE = 1,
    QVMP_COMPAT_WARN = 2,
    QVMP_COMPAT_NOWARN = 3,
    QVMP_COMPAT_PEDANTIC = 4,
    QVMP_COMPAT_ERROR = 5,
};

extern "C" {
// Sets the mode from VXMPI_QVCOMPAT (after putting "VXMPI_QVCOMPAT=<word>"
// into the environment when a word is given).
void qvmp_compat_init(const char *word);
int qvmp_compat_mode(void);
// The value of a variable, falling back to its former name ("QVMP_" for
// "VXMP_", "QVMPI_" for "VXMPI_") as the mode allows; the environment's own
// storage, or null.
char *qvmp_getenv(const char *name);
// Reads the configuration files of the installation root (MPI_ROOT).
void qvmp_conf_read(const char *root);
// "name=value" with every "%name" in the value replaced by the variable's
// current value (empty when unset).  Allocated with QVMP_MALLOC: release with
// QVMP_FREE.
char *qvmp_env_expand(const char *name, const char *value);
}

namespace qvmp {

// Tokenises one physical line of a setting's value into *value (a fresh value
// when continuing is 0).  Returns 1 when the value goes on in the next line,
// 0 when it is complete.  With continuing 0 and an empty text it returns 0 and
// leaves *value untouched.
int conf_parse_value(int continuing, const char *text, std::string *value);

// Reads the candidate files for the root, with the system-wide files looked
// for under etc_dir ("/etc" in the library; tests pass a directory of their
// own).  Returns the number of files read.  When none was read the default
// interconnect settings are put into the environment; an old-named file in
// mode error ends the process with status 255 once every candidate has been
// examined.
int conf_read_files(const char *root, const char *etc_dir);

// Reads the settings of one open file, or of a file's text, into the
// environment (in time linear in the text).
void conf_read_stream(std::FILE *fp);
void conf_read_text(const std::string &text);

} // namespace qvmp
