// Readable names for the cases of parameterised tests, so that a failure
// says which case failed: "3_len1000_recvfirst1_flags0".  The case's index
// leads, which keeps names unique; the fields follow as given.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>

namespace param_names {

// One field: a number, or a text reduced to letters, digits and '_'.
struct Field {
    const char *label;
    std::string value;
    Field(const char *l, long long v) : label(l), value(v < 0 ? "m" + std::to_string(-v) : std::to_string(v)) {}
    Field(const char *l, unsigned long long v) : label(l), value(std::to_string(v)) {}
    Field(const char *l, long v) : Field(l, static_cast<long long>(v)) {}
    Field(const char *l, int v) : Field(l, static_cast<long long>(v)) {}
    Field(const char *l, unsigned v) : Field(l, static_cast<unsigned long long>(v)) {}
    Field(const char *l, unsigned long v) : Field(l, static_cast<unsigned long long>(v)) {}
    Field(const char *l, bool v) : label(l), value(v ? "1" : "0") {}
    Field(const char *l, const char *text) : label(l) {
        if (!text) {
            value = "none";
            return;
        }
        for (const char *p = text; *p && value.size() < 24; p++) {
            const char c = *p;
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            value += plain ? c : '_';
        }
        if (value.empty()) value = "empty";
    }
};

inline std::string name(size_t index, std::initializer_list<Field> fields) {
    std::string out = std::to_string(index);
    for (const Field &f : fields) {
        out += '_';
        out += f.label;
        out += f.value;
    }
    return out;
}

} // namespace param_names
