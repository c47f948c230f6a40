/* Which pages of a job's /dev/shm segment are resident, by region.
 *
 *   shmpages [-v] FILE...
 *   shmpages [-v] -p PID     every /dev/shm file that the process maps shared
 *
 * A file whose first page is resident and holds a sane segment header is
 * read as the control segment that mpirun makes for a host: the prefix
 * (header, host and published records, daemon area), then one slice per rank
 * of the host, each holding its mailboxes, its fragment area and its shared
 * heap (the last bytes).  A job unlinks its segment once every rank has
 * mapped it: -p finds it through the process's /proc/PID/map_files.  For every region the
 * resident pages and the pages it spans are printed; -v adds the resident
 * page ranges, as page offsets from the region's start.  Any other file is
 * printed as one region.  The file is mapped read-only and asked with
 * mincore, so counting touches no page.
 *
 * Word offsets are those of the segment header (qvmp::ctl in ctlseg.h). */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

enum { W_NPAGES = 20, W_NP = 32, W_SLICE = 48, W_GEN = 56, W_FRAG = 64, W_RANK_ADJUST = 112 };

static long page;
static int verbose;
static unsigned char *res; /* one byte per page of the file */

static uint32_t word(const unsigned char *b, size_t off) {
    uint32_t v;
    memcpy(&v, b + off, 4);
    return v;
}

/* Resident pages of [from, to) in bytes of the file; prints the line. */
static long region(const char *name, size_t from, size_t to) {
    size_t p0 = from / (size_t)page, p1 = (to + (size_t)page - 1) / (size_t)page;
    long n = 0;
    for (size_t p = p0; p < p1; p++) n += res[p] & 1;
    printf("  %-22s %6ld of %6zu pages (%ld KiB)", name, n, p1 - p0, n * page / 1024);
    if (verbose && n) {
        printf(":");
        for (size_t p = p0; p < p1; p++) {
            if (!(res[p] & 1)) continue;
            size_t q = p;
            while (q + 1 < p1 && (res[q + 1] & 1)) q++;
            if (q == p) printf(" %zu", p - p0);
            else printf(" %zu-%zu", p - p0, q - p0);
            p = q;
        }
    }
    printf("\n");
    return n;
}

static int one(const char *path) {
    int fd = open(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        perror(path);
        if (fd >= 0) close(fd);
        return 1;
    }
    size_t size = (size_t)st.st_size;
    printf("%s: %zu bytes\n", path, size);
    if (size == 0) {
        close(fd);
        return 0;
    }
    unsigned char *b = mmap(NULL, size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (b == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    size_t npages = (size + (size_t)page - 1) / (size_t)page;
    res = calloc(npages, 1);
    if (!res || mincore(b, size, res) != 0) {
        perror("mincore");
        return 1;
    }
    long total = 0;
    /* The header lies in the first page: read it only when that page is
     * there already, so that counting never brings a page in. */
    int segment = (res[0] & 1) && size >= 256;
    uint32_t first = segment ? word(b, W_NPAGES) : 0, slice = segment ? word(b, W_SLICE) : 0;
    uint32_t gen = segment ? word(b, W_GEN) : 0, frag = segment ? word(b, W_FRAG) : 0;
    uint32_t local = segment ? word(b, W_NP) - word(b, W_RANK_ADJUST) : 0;
    size_t prefix = (size_t)first * (size_t)page;
    if (!segment || slice == 0 || gen + frag > slice || prefix > size || (size - prefix) / slice < local) {
        total = region("whole file", 0, size);
    } else {
        long mb = 0, fr = 0, hp = 0;
        total = region("prefix (records)", 0, prefix);
        for (uint32_t r = 0; r < local; r++) {
            size_t s = prefix + (size_t)r * slice, heap = s + slice - gen, fa = heap - frag;
            printf(" slice %u\n", r);
            mb += region("mailboxes", s, fa);
            fr += region("fragments", fa, heap);
            hp += region("heap", heap, s + slice);
        }
        printf(" all slices: mailboxes %ld KiB, fragments %ld KiB, heaps %ld KiB\n", mb * page / 1024,
               fr * page / 1024, hp * page / 1024);
        total += mb + fr + hp;
    }
    printf(" total resident: %ld KiB\n", total * page / 1024);
    free(res);
    munmap(b, size);
    return 0;
}

/* The process's shared mappings of /dev/shm files (the job unlinks its
 * segments once every rank has mapped them), through /proc/PID/map_files. */
static int of_process(const char *pid) {
    char path[256], line[1024];
    snprintf(path, sizeof path, "/proc/%s/maps", pid);
    FILE *f = fopen(path, "r");
    if (!f) {
        perror(path);
        return 1;
    }
    int rc = 0;
    while (fgets(line, sizeof line, f)) {
        char range[128], perms[8];
        if (sscanf(line, "%127s %7s", range, perms) != 2 || perms[3] != 's') continue;
        const char *name = strstr(line, "/dev/shm/");
        if (!name) continue;
        printf("%s", name);
        snprintf(path, sizeof path, "/proc/%s/map_files/%s", pid, range);
        rc |= one(path);
    }
    fclose(f);
    return rc;
}

int main(int argc, char **argv) {
    page = sysconf(_SC_PAGESIZE);
    int i = 1, rc = 0;
    if (i < argc && strcmp(argv[i], "-v") == 0) verbose = 1, i++;
    if (i >= argc || (strcmp(argv[i], "-p") == 0 && i + 1 >= argc)) {
        fprintf(stderr, "usage: shmpages [-v] FILE... | shmpages [-v] -p PID\n");
        return 2;
    }
    if (strcmp(argv[i], "-p") == 0) return of_process(argv[i + 1]);
    for (; i < argc; i++) rc |= one(argv[i]);
    return rc;
}
