// Compile-check declarations (not Apple's header): <wchar.h> of C11.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/_wchar.h>
#include <time.h>
// Declares wide-character counterparts of the string, stream, number and time functions, along
// with conversion to and from multibyte text. The restartable conversions keep a partly read
// character in an mbstate_t, which starts zeroed and belongs to one text at a time. The minimum is
// written as a subtraction because 2147483648 does not fit an int and so cannot simply be negated.
#define WCHAR_MIN (-2147483647 - 1)
#define WCHAR_MAX 2147483647
#ifdef __cplusplus
extern "C" {
#endif
wint_t btowc(int c);
int wctob(wint_t c);
size_t mbrlen(const char* s, size_t n, mbstate_t* ps);
// Besides a length, the result can be (size_t)-1 for an invalid sequence or (size_t)-2 for an
// incomplete one. Both are huge as unsigned values, so test for them before advancing s.
size_t mbrtowc(wchar_t* pwc, const char* s, size_t n, mbstate_t* ps);
int mbsinit(const mbstate_t* ps);
// Moves *src forward as it converts and sets it to null once the terminator is converted, provided
// dst is not null.
size_t mbsrtowcs(wchar_t* dst, const char** src, size_t len, mbstate_t* ps);
size_t wcrtomb(char* s, wchar_t wc, mbstate_t* ps);
size_t wcsrtombs(char* dst, const wchar_t** src, size_t len, mbstate_t* ps);
wint_t fgetwc(FILE* stream);
wchar_t* fgetws(wchar_t* ws, int n, FILE* stream);
wint_t fputwc(wchar_t wc, FILE* stream);
int fputws(const wchar_t* ws, FILE* stream);
// A stream takes a byte or wide orientation on first use, and this call cannot change one already
// set.
int fwide(FILE* stream, int mode);
int fwprintf(FILE* stream, const wchar_t* format, ...);
int fwscanf(FILE* stream, const wchar_t* format, ...);
wint_t getwc(FILE* stream);
wint_t getwchar(void);
wint_t putwc(wchar_t wc, FILE* stream);
wint_t putwchar(wchar_t wc);
// Returns a negative value when the text does not fit, so unlike snprintf it cannot measure the
// needed length.
int swprintf(wchar_t* ws, size_t n, const wchar_t* format, ...);
int swscanf(const wchar_t* ws, const wchar_t* format, ...);
wint_t ungetwc(wint_t wc, FILE* stream);
int vfwprintf(FILE* stream, const wchar_t* format, va_list ap);
int vfwscanf(FILE* stream, const wchar_t* format, va_list ap);
int vswprintf(wchar_t* ws, size_t n, const wchar_t* format, va_list ap);
int vswscanf(const wchar_t* ws, const wchar_t* format, va_list ap);
int vwprintf(const wchar_t* format, va_list ap);
int vwscanf(const wchar_t* format, va_list ap);
int wprintf(const wchar_t* format, ...);
int wscanf(const wchar_t* format, ...);
double wcstod(const wchar_t* nptr, wchar_t** endptr);
float wcstof(const wchar_t* nptr, wchar_t** endptr);
long double wcstold(const wchar_t* nptr, wchar_t** endptr);
long wcstol(const wchar_t* nptr, wchar_t** endptr, int base);
long long wcstoll(const wchar_t* nptr, wchar_t** endptr, int base);
unsigned long wcstoul(const wchar_t* nptr, wchar_t** endptr, int base);
unsigned long long wcstoull(const wchar_t* nptr, wchar_t** endptr, int base);
wchar_t* wcscat(wchar_t* s1, const wchar_t* s2);
wchar_t* wcschr(const wchar_t* s, wchar_t c);
int wcscmp(const wchar_t* s1, const wchar_t* s2);
int wcscoll(const wchar_t* s1, const wchar_t* s2);
wchar_t* wcscpy(wchar_t* s1, const wchar_t* s2);
size_t wcscspn(const wchar_t* s1, const wchar_t* s2);
size_t wcsftime(wchar_t* s, size_t maxsize, const wchar_t* format, const struct tm* timeptr);
size_t wcslen(const wchar_t* s);
wchar_t* wcsncat(wchar_t* s1, const wchar_t* s2, size_t n);
int wcsncmp(const wchar_t* s1, const wchar_t* s2, size_t n);
wchar_t* wcsncpy(wchar_t* s1, const wchar_t* s2, size_t n);
wchar_t* wcspbrk(const wchar_t* s1, const wchar_t* s2);
wchar_t* wcsrchr(const wchar_t* s, wchar_t c);
size_t wcsspn(const wchar_t* s1, const wchar_t* s2);
wchar_t* wcsstr(const wchar_t* s1, const wchar_t* s2);
// The position is kept in *ptr, so separate scans can be interleaved.
wchar_t* wcstok(wchar_t* s1, const wchar_t* s2, wchar_t** ptr);
size_t wcsxfrm(wchar_t* s1, const wchar_t* s2, size_t n);
wchar_t* wmemchr(const wchar_t* s, wchar_t c, size_t n);
int wmemcmp(const wchar_t* s1, const wchar_t* s2, size_t n);
// Counts wide characters and not bytes: n of 3 copies 12 bytes with a 4-byte wchar_t.
wchar_t* wmemcpy(wchar_t* s1, const wchar_t* s2, size_t n);
wchar_t* wmemmove(wchar_t* s1, const wchar_t* s2, size_t n);
wchar_t* wmemset(wchar_t* s, wchar_t c, size_t n);
#ifdef __cplusplus
}
#endif
