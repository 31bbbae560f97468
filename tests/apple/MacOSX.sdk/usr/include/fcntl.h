// Compile-check declarations (not Apple's header): <fcntl.h> of POSIX.1-2017 with Darwin's
// values (fcntl(2), open(2)).
#pragma once
#include <sys/types.h>
#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define FD_CLOEXEC 1
#define O_RDONLY 0x0000
#define O_WRONLY 0x0001
#define O_RDWR 0x0002
#define O_NONBLOCK 0x0004
#define O_APPEND 0x0008
#define O_CREAT 0x0200
#define O_TRUNC 0x0400
#define O_EXCL 0x0800
#define O_CLOEXEC 0x01000000
#ifdef __cplusplus
extern "C" {
#endif
int fcntl(int fd, int cmd, ...);
int open(const char* path, int oflag, ...);
#ifdef __cplusplus
}
#endif
