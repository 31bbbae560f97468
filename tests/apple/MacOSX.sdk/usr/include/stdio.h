// Compile-check declarations (not Apple's header): <stdio.h> of C11 and POSIX.1-2017 as
// far as libc++ and the tool use it. FILE is opaque here.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>
// Declares buffered streams and formatted input and output. FILE is incomplete, so code can hold a
// pointer from fopen, fdopen or the standard streams but cannot copy a stream or look inside it.
// The printf and scanf families each come with variadic and va_list forms.
typedef struct __sFILE FILE;
typedef long long fpos_t;
#define EOF (-1)
#define BUFSIZ 1024
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define _IOFBF 0
#define _IOLBF 1
#define _IONBF 2
#define FILENAME_MAX 1024
#define FOPEN_MAX 20
#define L_tmpnam 1024
#define TMP_MAX 308915776
#ifdef __cplusplus
extern "C" {
#endif
// The streams are pointer variables, so stdin, stdout and stderr are read at run time and are not
// constant expressions.
extern FILE* __stdinp;
extern FILE* __stdoutp;
extern FILE* __stderrp;
#define stdin __stdinp
#define stdout __stdoutp
#define stderr __stderrp
int fclose(FILE* stream);
int fflush(FILE* stream);
FILE* fopen(const char* path, const char* mode);
FILE* fdopen(int fd, const char* mode);
FILE* freopen(const char* path, const char* mode, FILE* stream);
void setbuf(FILE* stream, char* buf);
// Has to come before other operations on the stream, and a buffer passed in must outlive its use
// by the stream.
int setvbuf(FILE* stream, char* buf, int mode, size_t size);
// The attribute numbers count parameters from 1: the format is the second and the checked
// arguments start at the third.
int fprintf(FILE* stream, const char* format, ...) __attribute__((__format__(__printf__, 2, 3)));
int fscanf(FILE* stream, const char* format, ...);
int printf(const char* format, ...) __attribute__((__format__(__printf__, 1, 2)));
int scanf(const char* format, ...);
// Returns the length the full text needs, without the terminator: "hello" with size 4 stores "hel"
// and returns 5, so a result of at least size means truncation.
int snprintf(char* str, size_t size, const char* format, ...) __attribute__((__format__(__printf__, 3, 4)));
int sprintf(char* str, const char* format, ...);
int sscanf(const char* str, const char* format, ...);
int vfprintf(FILE* stream, const char* format, va_list ap);
int vfscanf(FILE* stream, const char* format, va_list ap);
int vprintf(const char* format, va_list ap);
int vscanf(const char* format, va_list ap);
int vsnprintf(char* str, size_t size, const char* format, va_list ap);
int vsprintf(char* str, const char* format, va_list ap);
int vsscanf(const char* str, const char* format, va_list ap);
// Returns int so that EOF stays distinct from byte 0xFF, which comes back as 255.
int fgetc(FILE* stream);
char* fgets(char* str, int size, FILE* stream);
int fputc(int c, FILE* stream);
int fputs(const char* str, FILE* stream);
int getc(FILE* stream);
int getchar(void);
int putc(int c, FILE* stream);
int putchar(int c);
int puts(const char* str);
int ungetc(int c, FILE* stream);
size_t fread(void* ptr, size_t size, size_t count, FILE* stream);
size_t fwrite(const void* ptr, size_t size, size_t count, FILE* stream);
int fgetpos(FILE* stream, fpos_t* pos);
int fseek(FILE* stream, long offset, int whence);
int fsetpos(FILE* stream, const fpos_t* pos);
long ftell(FILE* stream);
void rewind(FILE* stream);
void clearerr(FILE* stream);
int feof(FILE* stream);
int ferror(FILE* stream);
void perror(const char* str);
int remove(const char* path);
int rename(const char* from, const char* to);
FILE* tmpfile(void);
char* tmpnam(char* str);
int fileno(FILE* stream);
#ifdef __cplusplus
}
#endif
