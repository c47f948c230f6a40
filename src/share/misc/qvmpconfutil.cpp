// The configuration files of a job of one: each line "name = value" puts a
// setting into the process environment.  Values are tokenised with
// shell-like quoting, $NAME and ${NAME} expansion, %NAME self-reference and
// backslash continuation; nothing in a file is ever run.
//
// A setting whose value comes out empty removes the variable (as an empty
// "NAME=" always has); a line with a name and no "=" sets nothing.
//
// Only regular files of at most kMaxFile bytes are read (a FIFO or a device
// named by a path would block or never end).  The settings of one file are
// gathered first and put into the environment in one pass at its end:
// getenv and setenv walk the whole environment, so setting each line as it
// comes would cost the square of the lines.
#include "qvmp/alloc.h"
#include "qvmp/boundedfile.h"
#include "qvmp/config.h"
#include "qvmp/errors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

extern char **environ;

namespace {

// The largest configuration file read: far more settings than any
// installation has, still read in a moment.
constexpr size_t kMaxFile = 4u << 20;

// The settings of the file being read, by name (no value: removed), and the
// names in the order first set.  Null outside a read.
struct Staged {
    std::unordered_map<std::string, std::optional<std::string>> values;
    std::vector<std::string> order;
};
Staged *staged = nullptr;

enum Quote { OUTSIDE, SINGLE, DOUBLE };

// Position of the last TAB the tokenizer wrote into the value, -1 at the
// start of a value: a run of blanks that follows it adds nothing more.
long last_tab = -1;

// The longest value a setting may expand to: the longest environment string
// a program can still be started with (128 KiB with its name, "=" and end).
// A file whose lines double a variable would otherwise grow it exponentially.
constexpr size_t kMaxValue = 128 * 1024 - 1;

// Set when the value being read has expanded past kMaxValue; the expansion
// then stops growing it and the setting is refused.
bool value_too_long = false;

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A variable's value as the file has it so far: its own earlier settings
// first, then the environment.
std::string env_or_empty(const std::string &name) {
    if (staged) {
        auto it = staged->values.find(name);
        if (it != staged->values.end()) return it->second ? *it->second : std::string();
    }
    const char *v = std::getenv(name.c_str());
    return v ? v : "";
}

// Puts the staged settings into the environment: one walk over it, the
// variables that the file sets or removes left out, then the file's values.
// The strings and the array stay for the life of the process, as the
// environment's own do.
void apply_staged(const Staged &s) {
    static auto *kept = new std::deque<std::string>;
    static auto *array = new std::vector<char *>;
    std::vector<char *> fresh;
    for (char **e = environ; e && *e; e++) {
        const char *eq = std::strchr(*e, '=');
        const std::string name(*e, eq ? size_t(eq - *e) : std::strlen(*e));
        if (!s.values.count(name)) fresh.push_back(*e);
    }
    for (const std::string &name : s.order) {
        const std::optional<std::string> &v = s.values.at(name);
        if (!v) continue;
        kept->push_back(name + "=" + *v);
        fresh.push_back(kept->back().data());
    }
    fresh.push_back(nullptr);
    *array = std::move(fresh);
    environ = array->data();
}

// Replaces the variable references (positions of their "$") written into seg
// by this line.  A "$" that names nothing, or an unclosed "${", stays as
// written.
std::string expand_refs(const std::string &seg, const std::vector<size_t> &refs) {
    std::string out;
    size_t next_ref = 0, i = 0;
    while (i < seg.size()) {
        if (out.size() > kMaxValue) {
            value_too_long = true;
            break;
        }
        if (next_ref < refs.size() && refs[next_ref] == i) {
            next_ref++;
            if (i + 1 < seg.size() && seg[i + 1] == '{') {
                size_t close = seg.find('}', i + 2);
                if (close != std::string::npos && close > i + 2) {
                    out += env_or_empty(seg.substr(i + 2, close - i - 2));
                    i = close + 1;
                    continue;
                }
            } else {
                size_t j = i + 1;
                while (j < seg.size() && is_name_char(seg[j])) j++;
                if (j > i + 1) {
                    out += env_or_empty(seg.substr(i + 1, j - i - 1));
                    i = (j < seg.size() && seg[j] == '}') ? j + 1 : j;
                    continue;
                }
            }
        }
        out += seg[i++];
    }
    return out;
}

void skip_blanks(const char *&p, const char *set) {
    while (*p && std::strchr(set, *p)) p++;
}

// A setting from the file: the environment gets "name=value" after the
// self-reference is expanded; an empty value removes the variable.
void apply_setting(const std::string &name, const std::string &value) {
    // The length after the self-reference, computed before anything is built.
    size_t len = value.size();
    if (!name.empty()) {
        std::string pattern = "%" + name;
        size_t current = env_or_empty(name).size();
        for (size_t at = value.find(pattern); at != std::string::npos;
             at = value.find(pattern, at + pattern.size()))
            len = len - pattern.size() + current;
    }
    if (value_too_long || value.size() > kMaxValue || len > kMaxValue) {
        qvmp_printf("configuration file: the value of %s expands to more than %zu bytes; "
                    "the setting is ignored",
                    name.c_str(), kMaxValue);
        value_too_long = false;
        return;
    }
    char *setting = qvmp_env_expand(name.c_str(), value.c_str());
    const char *v = setting + name.size() + 1;
    auto [it, fresh] = staged->values.try_emplace(name);
    if (fresh) staged->order.push_back(name);
    if (*v)
        it->second = std::string(v);
    else
        it->second.reset();
    QVMP_FREE(setting);
}

// One line of the text from pos, with its newline if it had one; false at
// the end.
bool read_line(const std::string &text, size_t *pos, std::string *line) {
    if (*pos >= text.size()) return false;
    size_t nl = text.find('\n', *pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    line->assign(text, *pos, end - *pos);
    *pos = end;
    return true;
}

void put_defaults() {
    std::printf("warning: no vxmpi.conf found - setting default IC variables.\n");
    std::fflush(stdout);
    setenv("MPI_IC_SUFFIXES", "IBAL_MAIN\tIBAL_MAIN2", 1);
    setenv("MPI_ICLIB_IBAL__IBAL_MAIN", "libibal.so", 1);
    setenv("MPI_ICMOD_IBAL__IBAL_MAIN", "^ipoib ", 1);
    setenv("MPI_ICLIB_IBAL__IBAL_MAIN2", "libibal.so", 1);
    setenv("MPI_ICMOD_IBAL__IBAL_MAIN2", "^ipoib ", 1);
    setenv("VXMPI_IGNORE_002_007_001", "1", 1);
}

// The text of a candidate file; false when there is none to read.  A path
// that names no file is passed over quietly, anything else that cannot be
// read is reported.
bool read_candidate(const std::string &path, std::string *text) {
    std::string why;
    switch (qvmp::read_bounded_file(path, kMaxFile, *text, why)) {
    case qvmp::FileRead::ok:
        return true;
    case qvmp::FileRead::cannot_open:
        return false;
    case qvmp::FileRead::too_large:
        qvmp_printf("configuration file %s %s (the bound of a configuration file); it is not read", path.c_str(),
                    why.c_str());
        return false;
    default:
        qvmp_printf("configuration file %s %s; it is not read", path.c_str(), why.c_str());
        return false;
    }
}

} // namespace

namespace qvmp {

int conf_parse_value(int continuing, const char *text, std::string *value) {
    if (!continuing) {
        if (!*text) return 0;
        value->clear();
        last_tab = -1;
        value_too_long = false;
    }
    size_t seg_start = value->size();
    std::vector<size_t> refs;
    Quote quote = OUTSIDE;
    int more = 1;
    for (const char *p = text; *p; p++) {
        char c = *p;
        if (c == '\n' || c == '\r') {
            more = 0;
            break;
        }
        if (c == '\\') break;
        if (c == '"' && quote != SINGLE) {
            if (p[1] == '"') {
                *value += '"';
                p++;
            } else {
                quote = quote == DOUBLE ? OUTSIDE : DOUBLE;
            }
        } else if (c == '\'' && quote != DOUBLE) {
            if (p[1] == '\'') {
                *value += '\'';
                p++;
            } else {
                quote = quote == SINGLE ? OUTSIDE : SINGLE;
            }
        } else if ((c == ' ' || c == '\t') && quote == OUTSIDE) {
            if (value->empty() || last_tab == static_cast<long>(value->size()) - 1) continue;
            *value += '\t';
            last_tab = static_cast<long>(value->size()) - 1;
        } else {
            if (c == '$' && quote != SINGLE) refs.push_back(value->size() - seg_start);
            *value += c;
        }
    }
    if (!refs.empty()) {
        bool ends_in_tab = !value->empty() && last_tab == static_cast<long>(value->size()) - 1;
        std::string seg = expand_refs(value->substr(seg_start), refs);
        value->resize(seg_start);
        *value += seg;
        last_tab = ends_in_tab ? static_cast<long>(value->size()) - 1 : -1;
    }
    return more;
}

void conf_read_stream(std::FILE *fp) {
    std::string text;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, fp)) > 0;) text.append(buf, n);
    conf_read_text(text);
}

void conf_read_text(const std::string &text) {
    Staged settings;
    staged = &settings;
    size_t pos = 0;
    std::string line;
    while (read_line(text, &pos, &line)) {
        const char *p = line.c_str();
        skip_blanks(p, " \t\r\n");
        if (!*p || *p == '#') continue;
        const char *name_end = p + std::strcspn(p, " \t\r\n=");
        std::string name(p, name_end);
        p = name_end;
        skip_blanks(p, " \t");
        if (*p != '=' || name.empty()) continue;
        p++;
        skip_blanks(p, " \t\r\n");
        std::string value;
        int more = conf_parse_value(0, p, &value);
        std::string next;
        while (more && read_line(text, &pos, &next)) more = conf_parse_value(1, next.c_str(), &value);
        apply_setting(name, value);
    }
    staged = nullptr;
    if (!settings.values.empty()) apply_staged(settings);
}

int conf_read_files(const char *root, const char *etc_dir) {
    const char *home = std::getenv("HOME");
    std::string rows[6];
    if (root && *root) {
        rows[0] = std::string(root) + "/etc/vxmpi.conf";
        rows[3] = std::string(root) + "/etc/qvmpi.conf";
    }
    rows[1] = std::string(etc_dir) + "/vantrel-mpi/vxmpi.conf";
    rows[4] = std::string(etc_dir) + "/qv-mpi/qvmpi.conf";
    if (home && *home) {
        rows[2] = std::string(home) + "/.config/vantrel-mpi/vxmpi.conf";
        rows[5] = std::string(home) + "/.config/qv-mpi/qvmpi.conf";
    }
    qvmp_compat_init(nullptr);
    int mode = qvmp_compat_mode();
    int ncand = mode == QVMP_COMPAT_NONE ? 3 : 6;
    bool always_former = mode == QVMP_COMPAT_PEDANTIC || mode == QVMP_COMPAT_ERROR;
    bool current_opened = false, failed = false;
    int nread = 0;
    // An empty row (no root, no HOME) is passed over; the rows after it are
    // still examined.
    for (int row = 0; row < ncand; row++) {
        const std::string &path = rows[row];
        if (path.empty()) continue;
        bool former = row >= 3;
        if (former && current_opened && !always_former) continue;
        std::string text;
        if (!read_candidate(path, &text)) continue;
        if (former) {
            if (mode == QVMP_COMPAT_ERROR) {
                qvmp_printf("ERROR:   qvmpi.conf file wasfound at: %s\n", path.c_str());
                failed = true;
                continue;
            }
            if (mode == QVMP_COMPAT_WARN || mode == QVMP_COMPAT_PEDANTIC)
                qvmp_printf("WARNING: qvmpi.conf file was found at: %s\n", path.c_str());
            if (mode == QVMP_COMPAT_PEDANTIC && current_opened) continue;
        } else {
            current_opened = true;
        }
        conf_read_text(text);
        nread++;
    }
    if (failed) std::exit(-1);
    if (nread == 0) put_defaults();
    return nread;
}

} // namespace qvmp

extern "C" {

void qvmp_conf_read(const char *root) { qvmp::conf_read_files(root, "/etc"); }

char *qvmp_env_expand(const char *name, const char *value) {
    std::string pattern = std::string("%") + name;
    std::string current = env_or_empty(name);
    std::string result;
    const char *v = value;
    if (*name) {
        while (const char *hit = std::strstr(v, pattern.c_str())) {
            result.append(v, hit);
            result += current;
            v = hit + pattern.size();
        }
    }
    result += v;
    size_t n = std::strlen(name) + 1 + result.size() + 1;
    char *out = static_cast<char *>(QVMP_MALLOC(n));
    if (!out) {
        qvmp_printf("malloc failed");
        std::exit(1);
    }
    std::snprintf(out, n, "%s=%s", name, result.c_str());
    return out;
}

} // extern "C"
