/* Counts the heap allocations of the process it is preloaded into (malloc, calloc, realloc,
 * aligned forms; operator new goes through malloc). On SIGUSR2 it writes the count so far to
 * the file named by ALLOC_COUNT_FILE, so a benchmark can read it before and after a case. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_ullong allocations;

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size) {
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    return __libc_realloc(pointer, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    void* pointer = __libc_memalign(alignment, size);
    if (!pointer) {
        return 12; /* ENOMEM */
    }
    *out = pointer;
    return 0;
}

void* aligned_alloc(size_t alignment, size_t size) {
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    return __libc_memalign(alignment, size);
}

static void report(int signal) {
    (void)signal;
    const char* path = getenv("ALLOC_COUNT_FILE");
    if (!path) {
        return;
    }
    char text[32];
    unsigned long long value = atomic_load(&allocations);
    int length = 0;
    char digits[24];
    do {
        digits[length++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = 0; i < length; ++i) {
        text[i] = digits[length - 1 - i];
    }
    text[length] = '\n';
    const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file >= 0) {
        ssize_t ignored = write(file, text, (size_t)length + 1);
        (void)ignored;
        close(file);
    }
}

__attribute__((constructor)) static void installReport(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = report;
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &action, NULL);
}
