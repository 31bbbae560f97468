// Compile-check declarations (not Apple's header): <sys/types.h> of POSIX.1-2017 with
// Darwin's widths (64-bit off_t, 32-bit ids, 16-bit mode_t).
#pragma once
#include <stddef.h>
#include <sys/_types.h>
typedef long ssize_t;
typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef unsigned int id_t;
typedef long long off_t;
typedef unsigned short mode_t;
typedef unsigned int useconds_t;
typedef long time_t;
typedef int suseconds_t;
typedef unsigned long clock_t;
typedef int dev_t;
