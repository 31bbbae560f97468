// Compile-check declarations (not Apple's header): <sched.h> of POSIX.1-2017.
#pragma once
struct sched_param {
    int sched_priority;
    char __opaque[4];
};
#ifdef __cplusplus
extern "C" {
#endif
int sched_yield(void);
int sched_get_priority_min(int policy);
int sched_get_priority_max(int policy);
#ifdef __cplusplus
}
#endif
