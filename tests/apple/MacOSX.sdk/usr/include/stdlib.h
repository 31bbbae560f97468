// Compile-check declarations (not Apple's header): <stdlib.h> of C11 and POSIX.1-2017 as
// far as libc++ and the tool use it, with Darwin's *_l extensions (xlocale(3)).
#pragma once
#include <stddef.h>
#include <sys/_types.h>
#ifdef __cplusplus
extern "C" {
#endif
// Declares memory allocation, process exit, number parsing, sorting and multibyte conversion. The
// three structures carry a quotient and a remainder back by value from div, ldiv and lldiv;
// division truncates toward zero, so -7 by 2 gives -3 and -1. Blocks from the allocation calls go
// back through free.
typedef struct { int quot, rem; } div_t;
typedef struct { long quot, rem; } ldiv_t;
typedef struct { long long quot, rem; } lldiv_t;
#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1
#define RAND_MAX 0x7fffffff
extern int __mb_cur_max;
// Expands to a variable, so it follows the current locale and cannot size a constant array.
#define MB_CUR_MAX __mb_cur_max
void* malloc(size_t size);
void* calloc(size_t count, size_t size);
// On failure the result is null and the old block stays valid, so keep the old pointer until the
// result is checked.
void* realloc(void* ptr, size_t size);
void free(void* ptr);
void* aligned_alloc(size_t alignment, size_t size);
// Returns the error number and stores the block through memptr; the alignment must be a power of
// two and a multiple of the pointer size.
int posix_memalign(void** memptr, size_t alignment, size_t size);
// The attribute lets the compiler drop code after the call and accept a path that ends here
// without a return value.
void abort(void) __attribute__((__noreturn__));
void exit(int status) __attribute__((__noreturn__));
void _Exit(int status) __attribute__((__noreturn__));
int atexit(void (*func)(void));
int at_quick_exit(void (*func)(void));
void quick_exit(int status) __attribute__((__noreturn__));
char* getenv(const char* name);
int system(const char* command);
int abs(int j);
long labs(long j);
long long llabs(long long j);
div_t div(int numer, int denom);
ldiv_t ldiv(long numer, long denom);
lldiv_t lldiv(long long numer, long long denom);
int atoi(const char* str);
long atol(const char* str);
long long atoll(const char* str);
double atof(const char* str);
double strtod(const char* str, char** end);
float strtof(const char* str, char** end);
long double strtold(const char* str, char** end);
long strtol(const char* str, char** end, int base);
unsigned long strtoul(const char* str, char** end, int base);
long long strtoll(const char* str, char** end, int base);
unsigned long long strtoull(const char* str, char** end, int base);
int rand(void);
void srand(unsigned seed);
void* bsearch(const void* key, const void* base, size_t count, size_t size, int (*compar)(const void*, const void*));
void qsort(void* base, size_t count, size_t size, int (*compar)(const void*, const void*));
int mblen(const char* s, size_t n);
size_t mbstowcs(wchar_t* pwcs, const char* s, size_t n);
int mbtowc(wchar_t* pwc, const char* s, size_t n);
size_t wcstombs(char* s, const wchar_t* pwcs, size_t n);
int wctomb(char* s, wchar_t wc);
__uint32_t arc4random(void);
void arc4random_buf(void* buf, size_t nbytes);
#ifdef __cplusplus
}
#endif
#include <xlocale.h>
