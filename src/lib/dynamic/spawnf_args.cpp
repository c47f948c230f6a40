// Commands and argument vectors of the Fortran spawn bindings: blank-padded
// CHARACTER values become the NUL-terminated strings of the C routines.
#include "qvmp/fspawn.h"
#include "qvmp/alloc.h"
#include "qvmp/errors.h"

#include <cstring>

namespace qvmp::fbind {

namespace {

bool all_blank(const char *s, size_t len) {
    for (size_t i = 0; i < len; i++) {
        if (s[i] != ' ') return false;
    }
    return true;
}

// Copies the first word of s into out (len + 1 bytes), NUL-terminated.
void copy_word(char *out, const char *s, size_t len) {
    size_t n = 0;
    const char *w = first_word(s, len, &n);
    if (n) std::memcpy(out, w, n);
    out[n] = '\0';
}

} // namespace

// Finds the first run of non-blanks, without copying. For "  ab cd" with len 7, lead is 2 and end
// is 4, so n is 2 and the result is s + 2. An all-blank value gives n = 0 and s + len, which must
// not be read.
const char *first_word(const char *s, size_t len, size_t *n) {
    size_t lead = 0;
    while (lead < len && s[lead] == ' ') lead++;
    size_t end = lead;
    while (end < len && s[end] != ' ') end++;
    *n = end - lead;
    return s + lead;
}

// The first word has at most len characters, so len + 1 bytes hold it and its NUL. The caller
// frees the result; null means the allocation failed.
char *spawn_command(const char *s, size_t len) {
    auto *out = static_cast<char *>(QVMP_MALLOC(len + 1));
    if (out) copy_word(out, s, len);
    return out;
}

char **spawn_commands(const char *base, size_t len, int n) {
    if (n <= 0) return nullptr;
    size_t count = static_cast<size_t>(n);
    // One block holds the pointers and then the texts, so a single free releases everything. With
    // len 10, text 1 starts 11 bytes after text 0.
    auto *block = static_cast<char **>(QVMP_MALLOC(count * sizeof(char *) + count * (len + 1)));
    if (!block) return nullptr;
    char *text = reinterpret_cast<char *>(block + count);
    for (size_t i = 0; i < count; i++) {
        block[i] = text + i * (len + 1);
        copy_word(block[i], base + i * len, len);
    }
    return block;
}

// Reads elements first, first + stride, and so on up to the first all-blank one. That blank
// element must exist, as nothing else stops the search.
int spawn_argv(const char *base, size_t len, size_t first, size_t stride, char ***argv) {
    *argv = nullptr;
    if (len == 0) return 0;
    auto element = [&](size_t j) { return base + (first + j * stride) * len; };
    size_t k = 0;
    while (!all_blank(element(k), len)) k++;
    // No arguments is a success that leaves *argv null.
    if (k == 0) return 0;
    auto *block = static_cast<char **>(QVMP_MALLOC((k + 1) * sizeof(char *) + k * (len + 1)));
    if (!block) return QVMP_ERR_MALLOC;
    char *text = reinterpret_cast<char *>(block + k + 1);
    for (size_t j = 0; j < k; j++) {
        block[j] = text + j * (len + 1);
        copy_word(block[j], element(j), len);
    }
    block[k] = nullptr;
    *argv = block;
    return 0;
}

} // namespace qvmp::fbind
