// LD_PRELOAD shim that counts heap allocations (malloc, calloc, realloc, aligned forms) and
// writes the count to the file named by ALLOC_COUNT_FILE when the process exits normally.
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {
std::atomic<long> allocations{0};
}

extern "C" {
void *malloc(size_t n) {
    ++allocations;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
    ++allocations;
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
    ++allocations;
    return __libc_realloc(p, n);
}
void *memalign(size_t align, size_t n) {
    ++allocations;
    return __libc_memalign(align, n);
}
int posix_memalign(void **out, size_t align, size_t n) {
    ++allocations;
    *out = __libc_memalign(align, n);
    return *out ? 0 : 12;
}
void free(void *p) { __libc_free(p); }
}

__attribute__((destructor)) static void report() {
    const char *path = getenv("ALLOC_COUNT_FILE");
    if (!path) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    char text[32];
    int n = snprintf(text, sizeof text, "%ld\n", allocations.load());
    if (n > 0) (void)!write(fd, text, static_cast<size_t>(n));
    close(fd);
}
