// Compile-check declarations (not Apple's header): <signal.h> of C11 and POSIX.1-2017 with
// Darwin's signal numbers (signal(3)) and its sigaction layout.
#pragma once
#include <sys/types.h>
// Declares how a program installs handlers, blocks signals and sends them. A caller fills a struct
// sigaction with a handler, a mask built by the sigset calls and SA_ flags, then passes it to
// sigaction, which can hand back the previous setting for later restoring.
typedef int sig_atomic_t;
typedef __uint32_t sigset_t;
#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGFPE 8
#define SIGKILL 9
#define SIGBUS 10
#define SIGSEGV 11
#define SIGSYS 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGURG 16
#define SIGSTOP 17
#define SIGTSTP 18
#define SIGCONT 19
#define SIGCHLD 20
#define SIGTTIN 21
#define SIGTTOU 22
#define SIGUSR1 30
#define SIGUSR2 31
// These are small integers cast to the handler type, to be compared with and never called.
#define SIG_DFL ((void (*)(int))0)
#define SIG_IGN ((void (*)(int))1)
#define SIG_ERR ((void (*)(int))-1)
#define SIG_BLOCK 1
#define SIG_UNBLOCK 2
#define SIG_SETMASK 3
#define SA_ONSTACK 0x0001
#define SA_RESTART 0x0002
#define SA_RESETHAND 0x0004
#define SA_NOCLDSTOP 0x0008
#define SA_NODEFER 0x0010
#define SA_NOCLDWAIT 0x0020
#define SA_SIGINFO 0x0040
typedef struct __siginfo {
    int si_signo;
    int si_errno;
    int si_code;
    pid_t si_pid;
    uid_t si_uid;
    int si_status;
    void* si_addr;
    long __pad[9];
} siginfo_t;
struct sigaction {
    // Both handler forms share one slot, and SA_SIGINFO in sa_flags tells which one is called, so
    // set one member and match the flag to it.
    union {
        void (*__sa_handler)(int);
        void (*__sa_sigaction)(int, siginfo_t*, void*);
    } __sigaction_u;
    sigset_t sa_mask;
    int sa_flags;
};
// Plain macros, so any later identifier spelled sa_handler is rewritten too.
#define sa_handler __sigaction_u.__sa_handler
#define sa_sigaction __sigaction_u.__sa_sigaction
#ifdef __cplusplus
extern "C" {
#endif
void (*signal(int sig, void (*func)(int)))(int);
int raise(int sig);
int kill(pid_t pid, int sig);
int sigaction(int sig, const struct sigaction* act, struct sigaction* oact);
int sigemptyset(sigset_t* set);
int sigfillset(sigset_t* set);
int sigaddset(sigset_t* set, int signo);
int sigdelset(sigset_t* set, int signo);
int sigismember(const sigset_t* set, int signo);
int sigprocmask(int how, const sigset_t* set, sigset_t* oset);
// Changes the calling thread's mask and returns the error number itself, where sigprocmask returns
// -1 and sets errno.
int pthread_sigmask(int how, const sigset_t* set, sigset_t* oset);
#ifdef __cplusplus
}
#endif
