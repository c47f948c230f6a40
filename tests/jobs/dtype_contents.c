/* MPI_Type_get_envelope and MPI_Type_get_contents give back what each
 * constructor was given; the Fortran 90 parameterised types report their
 * parameters; MPI_Type_match_size answers by class and size.  The sized
 * complex types have their names and sizes, and sum and multiply across the
 * ranks. */
#include "p2p_util.h"

/* What one constructor should report: the four envelope values, then the arrays handed back.
   round_trip compares only the first ni, na and nd entries, so the {0} given for an array with a
   zero count is never looked at. The array sizes 8, 4 and 4 match the capacities round_trip passes
   to MPI_Type_get_contents; a case with more entries needs both enlarged. */
struct expect {
    int combiner, ni, na, nd;
    int ints[8];
    MPI_Aint addrs[4];
    MPI_Datatype types[4];
};

/* Checks t against e, envelope first, because its counts bound the comparison loops below. t stays
   the caller's to free. */
static void round_trip(MPI_Datatype t, const struct expect *e) {
    int ni = -1, na = -1, nd = -1, comb = -1;
    OK(MPI_Type_get_envelope(t, &ni, &na, &nd, &comb));
    CHECK(comb == e->combiner && ni == e->ni && na == e->na && nd == e->nd);
    int ints[8] = {0};
    MPI_Aint addrs[4] = {0};
    MPI_Datatype types[4] = {MPI_DATATYPE_NULL};
    OK(MPI_Type_get_contents(t, 8, 4, 4, ints, addrs, types));
    for (int i = 0; i < ni; i++) CHECK(ints[i] == e->ints[i]);
    for (int i = 0; i < na; i++) CHECK(addrs[i] == e->addrs[i]);
    for (int i = 0; i < nd; i++) {
        /* Handles are compared, not layouts: a type built on base must hand back base itself. */
        CHECK(types[i] == e->types[i]);
        /* derived types handed back carry a reference of their own */
        int a, b, c, k;
        OK(MPI_Type_get_envelope(types[i], &a, &b, &c, &k));
        /* Freeing a predefined type is an error, so the combiner is asked first. The free gives up
           only the reference that MPI_Type_get_contents added; the constructors go on using base
           after it. */
        if (k != MPI_COMBINER_NAMED) OK(MPI_Type_free(&types[i]));
    }
    /* With no integers, as for a dup or a resized type, ni - 1 would be a negative capacity rather
       than one that is too short. */
    if (ni > 0) {
        /* arrays shorter than the envelope asks are refused under checking */
        CHECK(p2p_class(MPI_Type_get_contents(t, ni - 1, 4, 4, ints, addrs, types)) ==
              MPI_ERR_ARG);
    }
}

/* Runs each constructor through round_trip, freeing t before the next one. base is a derived type
   used as the old type in several cases, so it must live until the last of them. */
static void constructors(void) {
    MPI_Datatype t, base;
    OK(MPI_Type_contiguous(3, MPI_INT, &base));
    {
        struct expect e = {MPI_COMBINER_CONTIGUOUS, 1, 0, 1, {3}, {0}, {MPI_INT}};
        round_trip(base, &e);
    }
    OK(MPI_Type_vector(2, 3, 4, base, &t));
    {
        /* Count, block length and stride, all integers because this stride counts elements of
           base. */
        struct expect e = {MPI_COMBINER_VECTOR, 3, 0, 1, {2, 3, 4}, {0}, {base}};
        round_trip(t, &e);
    }
    OK(MPI_Type_free(&t));
    OK(MPI_Type_create_hvector(2, 1, 40, MPI_DOUBLE, &t));
    {
        /* The stride of an hvector is in bytes and so comes back among the addresses: 2 and 1 as
           integers, 40 as an address. */
        struct expect e = {MPI_COMBINER_HVECTOR, 2, 1, 1, {2, 1}, {40}, {MPI_DOUBLE}};
        round_trip(t, &e);
    }
    OK(MPI_Type_free(&t));
    int bl[3] = {1, 2, 3}, disp[3] = {0, 5, 12};
    OK(MPI_Type_indexed(3, bl, disp, MPI_SHORT, &t));
    {
        /* The count comes first, then all block lengths, then all displacements: 1 + 3 + 3 = 7
           integers. */
        struct expect e = {MPI_COMBINER_INDEXED, 7, 0, 1, {3, 1, 2, 3, 0, 5, 12}, {0}, {MPI_SHORT}};
        round_trip(t, &e);
    }
    OK(MPI_Type_free(&t));
    OK(MPI_Type_create_indexed_block(3, 2, disp, base, &t));
    {
        /* One block length serves all blocks, which leaves 2 + 3 = 5 integers. */
        struct expect e = {MPI_COMBINER_INDEXED_BLOCK, 5, 0, 1, {3, 2, 0, 5, 12}, {0}, {base}};
        round_trip(t, &e);
    }
    OK(MPI_Type_free(&t));
    MPI_Aint hd[3] = {0, 16, 48};
    OK(MPI_Type_create_hindexed(3, bl, hd, MPI_CHAR, &t));
    {
        /* Byte displacements move to the addresses: 1 + 3 integers and 3 addresses. */
        struct expect e = {MPI_COMBINER_HINDEXED, 4, 3, 1, {3, 1, 2, 3}, {0, 16, 48}, {MPI_CHAR}};
        round_trip(t, &e);
    }
    OK(MPI_Type_free(&t));
    MPI_Datatype st[3] = {MPI_INT, base, MPI_DOUBLE};
    OK(MPI_Type_create_struct(3, bl, hd, st, &t));
    {
        /* The only case with several types; base sits between two predefined ones, so round_trip
           must free just the middle handle. */
        struct expect e = {MPI_COMBINER_STRUCT, 4, 3, 3, {3, 1, 2, 3}, {0, 16, 48},
                           {MPI_INT, base, MPI_DOUBLE}};
        round_trip(t, &e);
    }
    OK(MPI_Type_free(&t));
    OK(MPI_Type_dup(base, &t));
    {
        struct expect e = {MPI_COMBINER_DUP, 0, 0, 1, {0}, {0}, {base}};
        round_trip(t, &e);
    }
    OK(MPI_Type_free(&t));
    OK(MPI_Type_create_resized(base, -4, 20, &t));
    {
        /* Lower bound and extent are both addresses, in that order, and no integers are left. */
        struct expect e = {MPI_COMBINER_RESIZED, 0, 2, 1, {0}, {-4, 20}, {base}};
        round_trip(t, &e);
    }
    OK(MPI_Type_free(&t));
    OK(MPI_Type_free(&base));

    int ni, na, nd, comb;
    OK(MPI_Type_get_envelope(MPI_INT, &ni, &na, &nd, &comb));
    CHECK(comb == MPI_COMBINER_NAMED && ni == 0 && na == 0 && nd == 0);
    /* A pair type has two parts but is predefined, so it must report as named and not as a struct. */
    OK(MPI_Type_get_envelope(MPI_SHORT_INT, &ni, &na, &nd, &comb));
    CHECK(comb == MPI_COMBINER_NAMED);
    int dummy;
    /* A named type has no constructor call to give back, so asking for its contents must fail. */
    CHECK(p2p_class(MPI_Type_get_contents(MPI_INT, 1, 1, 1, &dummy, NULL, NULL)) != MPI_SUCCESS);
}

static void fortran90(void) {
    MPI_Datatype r4, r8a, r8b, r8c, c8, i4, i8, bad = MPI_DATATYPE_NULL;
    int size;
    OK(MPI_Type_create_f90_real(6, 37, &r4));
    OK(MPI_Type_size(r4, &size));
    CHECK(size == 4);
    OK(MPI_Type_create_f90_real(15, MPI_UNDEFINED, &r8a));
    OK(MPI_Type_create_f90_real(15, MPI_UNDEFINED, &r8b));
    /* Equal parameters must give the same handle, not merely an equivalent type. */
    CHECK(r8a == r8b);
    OK(MPI_Type_create_f90_real(15, 300, &r8c));
    /* The range 300 also fits an 8-byte real, but the handle must differ: one envelope reports
       300, the other MPI_UNDEFINED, as the two cases below check. */
    CHECK(r8c != r8a);
    OK(MPI_Type_size(r8c, &size));
    CHECK(size == 8);
    {
        struct expect e = {MPI_COMBINER_F90_REAL, 2, 0, 0, {15, 300}, {0}, {0}};
        round_trip(r8c, &e);
    }
    {
        struct expect e = {MPI_COMBINER_F90_REAL, 2, 0, 0, {15, MPI_UNDEFINED}, {0}, {0}};
        round_trip(r8a, &e);
    }
    /* 34 decimal digits are more than even a 16-byte IEEE real promises, which is 33. */
    CHECK(p2p_class(MPI_Type_create_f90_real(34, 10, &bad)) == MPI_ERR_ARG);
    OK(MPI_Type_create_f90_complex(15, 300, &c8));
    OK(MPI_Type_size(c8, &size));
    CHECK(size == 16);
    {
        struct expect e = {MPI_COMBINER_F90_COMPLEX, 2, 0, 0, {15, 300}, {0}, {0}};
        round_trip(c8, &e);
    }
    CHECK(p2p_class(MPI_Type_create_f90_complex(20, 100, &bad)) == MPI_ERR_ARG);
    /* Nine digits fit 4 bytes, since 10^9 is below 2^31 - 1 = 2147483647; ten digits need 8. */
    OK(MPI_Type_create_f90_integer(9, &i4));
    OK(MPI_Type_size(i4, &size));
    CHECK(size == 4);
    OK(MPI_Type_create_f90_integer(10, &i8));
    OK(MPI_Type_size(i8, &size));
    CHECK(size == 8);
    {
        struct expect e = {MPI_COMBINER_F90_INTEGER, 1, 0, 0, {10}, {0}, {0}};
        round_trip(i8, &e);
    }
    /* 10^19 is above the largest signed 64-bit value, about 9.22 * 10^18, so 18 digits are the
       most that 8 bytes can promise. */
    CHECK(p2p_class(MPI_Type_create_f90_integer(19, &bad)) == MPI_ERR_ARG);

    MPI_Datatype m;
    /* a complex is matched by the size of the whole value, as MPI_SIZEOF
     * reports it */
    OK(MPI_Type_match_size(MPI_TYPECLASS_COMPLEX, 8, &m));
    CHECK(m == MPI_COMPLEX);
    OK(MPI_Type_match_size(MPI_TYPECLASS_COMPLEX, 16, &m));
    CHECK(m == MPI_DOUBLE_COMPLEX);
    OK(MPI_Type_match_size(MPI_TYPECLASS_COMPLEX, 32, &m));
    CHECK(m == MPI_COMPLEX32);
    OK(MPI_Type_match_size(MPI_TYPECLASS_REAL, 16, &m));
    CHECK(m == MPI_REAL16);
    OK(MPI_Type_match_size(MPI_TYPECLASS_INTEGER, 2, &m));
    CHECK(m == MPI_INTEGER2);
    CHECK(p2p_class(MPI_Type_match_size(MPI_TYPECLASS_COMPLEX, 4, &m)) == MPI_ERR_ARG);
    CHECK(p2p_class(MPI_Type_match_size(7, 4, &m)) == MPI_ERR_ARG);

    /* a parameterised type carries data like its predefined twin */
    int rank, sz;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &sz);
    double out[2] = {1.5 + rank, -2.25}, in[2] = {0, 0};
    MPI_Status s;
    /* A ring: each rank sends right as r8c and receives from the left as MPI_DOUBLE. Adding sz
       before the modulus keeps rank 0's left neighbour from being negative; with 3 ranks it is 2,
       and rank 0 then expects 1.5 + 2 = 3.5. The values are exact in binary, so == is enough. */
    OK(MPI_Sendrecv(out, 2, r8c, (rank + 1) % sz, 1, in, 2, MPI_DOUBLE, (rank + sz - 1) % sz, 1,
                    MPI_COMM_WORLD, &s));
    CHECK(in[0] == 1.5 + (rank + sz - 1) % sz && in[1] == -2.25);
}

/* Complex values of parts R: rank r holds (r+1, 1); the sum over n ranks is
 * (n(n+1)/2, n) and the product, exact in every width for small n, is
 * checked against a product taken here. */
#define SIZED_COMPLEX(R, dt, nm)                                                          \
    do {                                                                                  \
        char name[MPI_MAX_OBJECT_NAME];                                                   \
        int len = -1, size = -1;                                                          \
        MPI_Aint lb = -1, ext = -1;                                                       \
        OK(MPI_Type_get_name(dt, name, &len));                                            \
        CHECK(strcmp(name, nm) == 0 && len == (int)strlen(nm));                           \
        OK(MPI_Type_size(dt, &size));                                                     \
        OK(MPI_Type_get_extent(dt, &lb, &ext));                                           \
        CHECK(size == 2 * (int)sizeof(R) && lb == 0 && ext == size);                      \
        R v[2] = {(R)(rank + 1), 1}, s[2], p[2];                                          \
        OK(MPI_Allreduce(v, s, 1, dt, MPI_SUM, MPI_COMM_WORLD));                          \
        OK(MPI_Allreduce(v, p, 1, dt, MPI_PROD, MPI_COMM_WORLD));                         \
        R re = 1, im = 0;                                                                 \
        for (int k = 1; k <= n; k++) {                                                    \
            R t = re * k - im;                                                            \
            im = re + im * k;                                                             \
            re = t;                                                                       \
        }                                                                                 \
        CHECK(s[0] == (R)(n * (n + 1) / 2) && s[1] == (R)n && p[0] == re && p[1] == im); \
    } while (0)

/* The macro picks up rank and n from this scope by name, and R must be the real type of half the
   complex's size. For n = 3 the sum is (6, 3), and the product loop goes from (1, 0) through (1,
   1) and (1, 3) to (0, 10). */
static void sized_complex(void) {
    int rank, n;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &n);
    SIZED_COMPLEX(float, MPI_COMPLEX8, "MPI_COMPLEX8");
    SIZED_COMPLEX(double, MPI_COMPLEX16, "MPI_COMPLEX16");
    SIZED_COMPLEX(__float128, MPI_COMPLEX32, "MPI_COMPLEX32");
}

int main(int argc, char **argv) {
    int rank;
    OK(MPI_Init(&argc, &argv));
    OK(MPI_Comm_rank(MPI_COMM_WORLD, &rank));
    p2p_rank = rank;
    /* The refusals checked through p2p_class need calls that return their error; under the default
       handler the first one would end the job. It must therefore come before the checks. */
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
    constructors();
    fortran90();
    sized_complex();
    if (rank == 0) printf("dtype_contents: ok\n");
    OK(MPI_Finalize());
    return 0;
}
