// Compile-check declarations (not Apple's header): <string.h> of C11 and POSIX.1-2017.
#pragma once
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
// Declares operations on raw bytes and on null-terminated strings. The mem calls work on an
// explicit byte count, while the str calls stop at a terminator, some of them bounded by a count
// as well.
void* memchr(const void* s, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
void* memcpy(void* dst, const void* src, size_t n);
// Handles overlapping ranges, which memcpy does not permit.
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* b, int c, size_t len);
char* strcat(char* s1, const char* s2);
char* strchr(const char* s, int c);
int strcmp(const char* s1, const char* s2);
int strcoll(const char* s1, const char* s2);
char* strcpy(char* dst, const char* src);
size_t strcspn(const char* s, const char* charset);
char* strerror(int errnum);
// Returns an int status and writes the text to the caller's buffer.
int strerror_r(int errnum, char* strerrbuf, size_t buflen);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t maxlen);
char* strncat(char* s1, const char* s2, size_t n);
int strncmp(const char* s1, const char* s2, size_t n);
// Adds no terminator when src has n or more characters: "abc" with n of 3 fills all three bytes.
char* strncpy(char* dst, const char* src, size_t n);
char* strpbrk(const char* s, const char* charset);
char* strrchr(const char* s, int c);
size_t strspn(const char* s, const char* charset);
char* strstr(const char* big, const char* little);
char* strtok(char* str, const char* sep);
size_t strxfrm(char* s1, const char* s2, size_t n);
char* strdup(const char* s1);
#ifdef __cplusplus
}
#endif
