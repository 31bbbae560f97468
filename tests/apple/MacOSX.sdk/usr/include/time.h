// Compile-check declarations (not Apple's header): <time.h> of C11 and POSIX.1-2017;
// clock_gettime and its clocks as Darwin has them since macOS 10.12.
#pragma once
#include <stddef.h>
#include <sys/types.h>
// Declares calendar time, clocks and sleeping. A time_t counts seconds; gmtime and localtime split
// it into a struct tm, mktime joins local fields back, and strftime prints them. Clock readings
// use struct timespec, whose nanosecond part stays below 1,000,000,000.
struct tm {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    // Months count from 0 and tm_year from 1900, so March 2024 is 2 and 124.
    int tm_mon;
    int tm_year;
    int tm_wday;
    int tm_yday;
    // A negative value makes mktime work out whether daylight saving applies.
    int tm_isdst;
    long tm_gmtoff;
    char* tm_zone;
};
struct timespec {
    time_t tv_sec;
    long tv_nsec;
};
typedef enum {
    _CLOCK_REALTIME = 0,
    _CLOCK_MONOTONIC = 6,
    _CLOCK_MONOTONIC_RAW = 4,
    // Stops while the system sleeps, unlike _CLOCK_MONOTONIC.
    _CLOCK_UPTIME_RAW = 8,
    _CLOCK_PROCESS_CPUTIME_ID = 12,
    _CLOCK_THREAD_CPUTIME_ID = 16
} clockid_t;
#define CLOCK_REALTIME _CLOCK_REALTIME
#define CLOCK_MONOTONIC _CLOCK_MONOTONIC
#define CLOCK_MONOTONIC_RAW _CLOCK_MONOTONIC_RAW
#define CLOCK_UPTIME_RAW _CLOCK_UPTIME_RAW
#define CLOCK_PROCESS_CPUTIME_ID _CLOCK_PROCESS_CPUTIME_ID
#define CLOCK_THREAD_CPUTIME_ID _CLOCK_THREAD_CPUTIME_ID
#define CLOCKS_PER_SEC 1000000
#define TIME_UTC 1
#ifdef __cplusplus
extern "C" {
#endif
clock_t clock(void);
double difftime(time_t a, time_t b);
time_t mktime(struct tm* timeptr);
time_t time(time_t* tloc);
char* asctime(const struct tm* timeptr);
char* ctime(const time_t* clock);
struct tm* gmtime(const time_t* clock);
struct tm* localtime(const time_t* clock);
// Fills the caller's structure, so threads do not share the static result that gmtime returns.
struct tm* gmtime_r(const time_t* clock, struct tm* result);
struct tm* localtime_r(const time_t* clock, struct tm* result);
size_t strftime(char* s, size_t maxsize, const char* format, const struct tm* timeptr);
int timespec_get(struct timespec* ts, int base);
int nanosleep(const struct timespec* rqtp, struct timespec* rmtp);
int clock_gettime(clockid_t clock_id, struct timespec* tp);
int clock_getres(clockid_t clock_id, struct timespec* res);
__uint64_t clock_gettime_nsec_np(clockid_t clock_id);
#ifdef __cplusplus
}
#endif
