// Compile-check declarations (not Apple's header): <unistd.h> of POSIX.1-2017 as far as
// the tool uses it.
#pragma once
#include <stddef.h>
#include <sys/types.h>
// Declares descriptor input and output, process control and path operations. Most of the calls
// report failure as -1 with the cause in errno.
#define STDIN_FILENO 0
#define STDOUT_FILENO 1
#define STDERR_FILENO 2
#define F_OK 0
#define X_OK 1
#define W_OK 2
#define R_OK 4
#ifdef __cplusplus
extern "C" {
#endif
// May return fewer bytes than asked, and 0 means end of file, so callers loop until they have
// enough.
ssize_t read(int fd, void* buf, size_t nbyte);
ssize_t write(int fd, const void* buf, size_t nbyte);
int close(int fd);
int dup(int fd);
int dup2(int fd, int fd2);
int pipe(int fds[2]);
off_t lseek(int fd, off_t offset, int whence);
pid_t getpid(void);
pid_t getppid(void);
uid_t getuid(void);
uid_t geteuid(void);
pid_t fork(void);
// The argv array ends with a null pointer; the call returns only when it failed.
int execv(const char* path, char* const argv[]);
int execvp(const char* file, char* const argv[]);
void _exit(int status) __attribute__((__noreturn__));
unsigned sleep(unsigned seconds);
unsigned alarm(unsigned seconds);
int usleep(useconds_t microseconds);
int isatty(int fd);
int access(const char* path, int mode);
int unlink(const char* path);
int rmdir(const char* path);
char* getcwd(char* buf, size_t size);
int chdir(const char* path);
long sysconf(int name);
int fsync(int fd);
// Writes no terminator; the result is the length.
ssize_t readlink(const char* path, char* buf, size_t bufsize);
#ifdef __cplusplus
}
#endif
