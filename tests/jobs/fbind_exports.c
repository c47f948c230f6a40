/* The Fortran names: every binding under all of its names at one address,
 * each routine's C entry present beside them, every C routine covered by a
 * binding, each sentinel cell under its thirteen names, and the sentinel
 * cells seen from C as the bindings see them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <mpi.h>
#include <stdio.h>
#include <string.h>

struct group {
    unsigned code;
    const char *c_name;
    const char *names[14];
};

static const struct group groups[] = {
#include "fortran_names.inc"
};

/* The library's C entries: each routine's names, then its wide entry's. */
static const char *const c_groups[][8] = {
#include "exported_names.inc"
};

/* Whether some Fortran binding has the name given. */
static int has_binding_name(const char *name) {
    for (size_t g = 0; g < sizeof groups / sizeof groups[0]; g++) {
        for (int i = 0; i < 14 && groups[g].names[i]; i++) {
            if (strcmp(groups[g].names[i], name) == 0) return 1;
        }
    }
    return 0;
}

static int ends_with(const char *s, const char *tail) {
    size_t n = strlen(s), t = strlen(tail);
    return n >= t && strcmp(s + n - t, tail) == 0;
}

/* Every routine with a C entry has a Fortran binding, and every wide C entry
 * a wide binding (mpi_long_x), except the handle and status conversions,
 * which have no Fortran form. */
static int check_coverage(int *n) {
    int bad = 0;
    for (size_t g = 0; g < sizeof c_groups / sizeof c_groups[0]; g++) {
        const char *const *nm = c_groups[g];
        char want[128];
        const char *base;
        if (nm[2] && strncmp(nm[2], "QVMPI", 5) == 0 && !nm[3]) {
            /* a routine: MPI_X or MPIQV_X */
            if (ends_with(nm[0], "_c2f") || ends_with(nm[0], "_f2c")) continue;
            base = nm[0];
        } else if (nm[3] && strstr(nm[3], "_LONG_")) {
            /* its wide entry: the binding's thirteenth name is mpi_long_x */
            base = NULL;
            snprintf(want, sizeof want, "mpi_long_%s", strstr(nm[3], "_LONG_") + 6);
        } else {
            continue;
        }
        if (base) {
            /* mpi_x or mpiqv_x, lower case */
            size_t i = 0;
            for (; base[i] && i < sizeof want - 1; i++) {
                char c = base[i];
                want[i] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
            }
            want[i] = '\0';
        } else {
            for (char *c = want; *c; c++) {
                if (*c >= 'A' && *c <= 'Z') *c = (char)(*c - 'A' + 'a');
            }
        }
        (*n)++;
        if (!has_binding_name(want)) {
            printf("no Fortran binding %s for %s\n", want, nm[0]);
            bad++;
        }
    }
    return bad;
}

extern int mpi_f_bottom_, mpi_f_status_ignore_, mpi_f_statuses_ignore_, mpi_f_in_place_;
void mpi_get_address_();
void mpi_isend_();
void mpi_recv_();
void mpi_waitall_();

int main(int argc, char **argv) {
    int bad = 0, n = 0;
    for (size_t g = 0; g < sizeof groups / sizeof groups[0]; g++) {
        void *first = NULL;
        for (int i = 0; i < 14 && groups[g].names[i]; i++) {
            void *p = dlsym(RTLD_DEFAULT, groups[g].names[i]);
            n++;
            if (!p) {
                printf("missing: %s\n", groups[g].names[i]);
                bad++;
            } else if (first && p != first) {
                printf("%s is not at the address of %s\n", groups[g].names[i], groups[g].names[0]);
                bad++;
            }
            if (!first) first = p;
        }
        if (groups[g].c_name[0] && !dlsym(RTLD_DEFAULT, groups[g].c_name)) {
            printf("missing C entry %s\n", groups[g].c_name);
            bad++;
        }
    }
    bad += check_coverage(&n);
    /* each sentinel cell under its thirteen names, at one address */
    const char *cells[] = {"bottom", "status_ignore", "statuses_ignore", "errcodes_ignore",
                           "in_place", "argv_null", "argvs_null", "unweighted"};
    for (int i = 0; i < 8; i++) {
        char lower[64], upper[64], name[80];
        snprintf(lower, sizeof lower, "mpi_f_%s", cells[i]);
        for (size_t k = 0; k <= strlen(lower); k++) {
            char c = lower[k];
            upper[k] = (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
        }
        void *first = NULL;
        for (int form = 0; form < 13; form++) {
            const char *stem = (form % 6) < 3 ? upper : lower;
            const char *under[] = {"", "_", "__"};
            if (form == 12) {
                snprintf(name, sizeof name, "qvmp_mpi_%s", cells[i]);
            } else {
                snprintf(name, sizeof name, "%s%s%s", form < 6 ? "" : "_C", stem, under[form % 3]);
            }
            void *p = dlsym(RTLD_DEFAULT, name);
            n++;
            if (!p) {
                printf("missing sentinel name %s\n", name);
                bad++;
            } else if (first && p != first) {
                printf("sentinel name %s is not at the address of %s_\n", name, lower);
                bad++;
            }
            if (!first) first = p;
        }
    }
    if (dlsym(RTLD_DEFAULT, "mpi_f_bottom_") != (void *)&mpi_f_bottom_) {
        printf("mpi_f_bottom_ seen at two addresses\n");
        bad++;
    }

    /* The cells as the bindings see them, passed from C. */
    MPI_Init(&argc, &argv);
    MPI_Fint ierr = -1, one = 1, tag = 3, self = 1, ty = 15 /* MPI_INTEGER */, req, two = 2;
    MPI_Aint addr = -1;
    mpi_get_address_(&mpi_f_bottom_, &addr, &ierr);
    if (ierr != 0 || addr != 0) {
        printf("address of the bottom cell: %ld (ierr %d)\n", (long)addr, ierr);
        bad++;
    }
    int x = 7, y = 0, ignored = mpi_f_status_ignore_;
    MPI_Fint zero = 0;
    mpi_isend_(&x, &one, &ty, &zero, &tag, &self, &req, &ierr);
    mpi_recv_(&y, &one, &ty, &zero, &tag, &self, &mpi_f_status_ignore_, &ierr);
    if (ierr != 0 || y != 7 || mpi_f_status_ignore_ != ignored) {
        printf("receive with the status-ignore cell: ierr %d y %d\n", ierr, y);
        bad++;
    }
    MPI_Fint reqs[2] = {req, -1};
    mpi_waitall_(&two, reqs, &mpi_f_statuses_ignore_, &ierr);
    if (ierr != 0 || reqs[0] != -1) {
        printf("waitall with the statuses-ignore cell: ierr %d req %d\n", ierr, reqs[0]);
        bad++;
    }
    MPI_Finalize();
    printf("%d names checked, %d wrong\n", n, bad);
    return bad != 0;
}
