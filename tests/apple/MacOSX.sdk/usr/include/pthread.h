// Compile-check declarations (not Apple's header): <pthread.h> of POSIX.1-2017 with
// Darwin's opaque layouts (a signature word and opaque bytes, from its open-source
// libpthread) and its static initialisers.
#pragma once
#include <sched.h>
#include <sys/types.h>
#include <time.h>
// Gives threads, mutexes, condition variables, read-write locks, thread keys and one-time
// initialisation their storage and prototypes. A thread is handled through a pointer to its
// structure, while the other objects are held by value, so their declared sizes settle the layout
// of whatever embeds them. An object is prepared by its init call or static initialiser before use
// and destroyed once nobody uses it. Apart from pthread_self, pthread_equal and
// pthread_getspecific, the calls return 0 or an error number and do not report through errno.
struct _opaque_pthread_t {
    long __sig;
    void* __cleanup_stack;
    char __opaque[8176];
};
typedef struct _opaque_pthread_t* pthread_t;
typedef struct { long __sig; char __opaque[56]; } pthread_attr_t;
typedef struct { long __sig; char __opaque[56]; } pthread_mutex_t;
typedef struct { long __sig; char __opaque[8]; } pthread_mutexattr_t;
typedef struct { long __sig; char __opaque[40]; } pthread_cond_t;
typedef struct { long __sig; char __opaque[8]; } pthread_condattr_t;
typedef struct { long __sig; char __opaque[192]; } pthread_rwlock_t;
typedef struct { long __sig; char __opaque[16]; } pthread_rwlockattr_t;
typedef struct { long __sig; char __opaque[8]; } pthread_once_t;
typedef unsigned long pthread_key_t;
// The braces fill the members in order, first the signature and then zeros for the bytes, so __sig
// has to stay the first member of these structures.
#define PTHREAD_MUTEX_INITIALIZER {0x32AAABA7, {0}}
#define PTHREAD_COND_INITIALIZER {0x3CB0B1BB, {0}}
#define PTHREAD_RWLOCK_INITIALIZER {0x2DA8B3B4, {0}}
#define PTHREAD_ONCE_INIT {0x30B1BCBA, {0}}
#define PTHREAD_MUTEX_NORMAL 0
#define PTHREAD_MUTEX_ERRORCHECK 1
#define PTHREAD_MUTEX_RECURSIVE 2
#define PTHREAD_MUTEX_DEFAULT PTHREAD_MUTEX_NORMAL
#define PTHREAD_CREATE_JOINABLE 1
#define PTHREAD_CREATE_DETACHED 2
#ifdef __cplusplus
extern "C" {
#endif
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg);
int pthread_detach(pthread_t thread);
int pthread_join(pthread_t thread, void** value);
pthread_t pthread_self(void);
int pthread_equal(pthread_t a, pthread_t b);
// Takes no thread argument because Darwin names the calling thread, so a new thread has to name
// itself from inside its start function.
int pthread_setname_np(const char* name);
int pthread_attr_init(pthread_attr_t* attr);
int pthread_attr_destroy(pthread_attr_t* attr);
int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr);
int pthread_mutex_destroy(pthread_mutex_t* mutex);
int pthread_mutex_lock(pthread_mutex_t* mutex);
int pthread_mutex_trylock(pthread_mutex_t* mutex);
int pthread_mutex_unlock(pthread_mutex_t* mutex);
int pthread_mutexattr_init(pthread_mutexattr_t* attr);
int pthread_mutexattr_destroy(pthread_mutexattr_t* attr);
int pthread_mutexattr_settype(pthread_mutexattr_t* attr, int type);
int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attr);
int pthread_cond_destroy(pthread_cond_t* cond);
// The caller holds the mutex; the wait releases it while sleeping and holds it again on return.
// Wakeups can be spurious, so the condition is tested in a loop.
int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex);
// The limit is a point in time and not a duration: to wait 2 s from second 100, pass 102.
int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* abstime);
int pthread_cond_signal(pthread_cond_t* cond);
int pthread_cond_broadcast(pthread_cond_t* cond);
int pthread_rwlock_init(pthread_rwlock_t* lock, const pthread_rwlockattr_t* attr);
int pthread_rwlock_destroy(pthread_rwlock_t* lock);
int pthread_rwlock_rdlock(pthread_rwlock_t* lock);
int pthread_rwlock_wrlock(pthread_rwlock_t* lock);
int pthread_rwlock_unlock(pthread_rwlock_t* lock);
int pthread_key_create(pthread_key_t* key, void (*destructor)(void*));
int pthread_key_delete(pthread_key_t key);
void* pthread_getspecific(pthread_key_t key);
int pthread_setspecific(pthread_key_t key, const void* value);
int pthread_once(pthread_once_t* once, void (*init)(void));
#ifdef __cplusplus
}
#endif
