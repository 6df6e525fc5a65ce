/* Build tool: writes the gencat source of the message catalogue from
 * messages.def. Usage: catalog_gen OUTPUT. Exits non-zero on a duplicate
 * (set, number) or a bad number. */
#include <stdio.h>
#include <stdlib.h>

struct msg {
    int set;
    int number;
    const char* text;
};

static const struct msg table[] = {
#define ZV_MSG(s, n, t) {s, n, t},
#include "messages.def"
#undef ZV_MSG
};

static int by_key(const void* a, const void* b) {
    const struct msg* x = a;
    const struct msg* y = b;
    if (x->set != y->set) return x->set < y->set ? -1 : 1;
    if (x->number != y->number) return x->number < y->number ? -1 : 1;
    return 0;
}

/* Writes t inside gencat quotes so that catgets gives back exactly t. */
static void put_text(FILE* f, const char* t) {
    for (const unsigned char* p = (const unsigned char*)t; *p; ++p) {
        switch (*p) {
        case '\n': fputs("\\n", f); break;
        case '\t': fputs("\\t", f); break;
        case '\\': fputs("\\\\", f); break;
        case '"': fputs("\\\"", f); break;
        default:
            if (*p < 0x20 || *p == 0x7f)
                fprintf(f, "\\%03o", *p);
            else
                fputc(*p, f);
        }
    }
}

int main(int argc, char** argv) {
    size_t n = sizeof table / sizeof table[0];
    struct msg* sorted = malloc(sizeof table);
    FILE* f;
    int set = -1;
    if (argc != 2 || !sorted) return 2;
    for (size_t i = 0; i < n; ++i) sorted[i] = table[i];
    qsort(sorted, n, sizeof *sorted, by_key);
    for (size_t i = 0; i < n; ++i) {
        if (sorted[i].set < 1 || sorted[i].number < 1) {
            fprintf(stderr, "catalog_gen: bad set %d number %d\n", sorted[i].set, sorted[i].number);
            return 1;
        }
        if (i > 0 && by_key(&sorted[i - 1], &sorted[i]) == 0) {
            fprintf(stderr, "catalog_gen: duplicate set %d number %d\n", sorted[i].set, sorted[i].number);
            return 1;
        }
    }
    f = fopen(argv[1], "w");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    fputs("$ Generated from messages.def; do not edit.\n$quote \"\n", f);
    for (size_t i = 0; i < n; ++i) {
        if (sorted[i].set != set) {
            set = sorted[i].set;
            fprintf(f, "$set %d\n", set);
        }
        fprintf(f, "%d \"", sorted[i].number);
        put_text(f, sorted[i].text);
        fputs("\"\n", f);
    }
    free(sorted);
    return fclose(f) == 0 ? 0 : 1;
}
