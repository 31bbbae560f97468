// Compile-check declarations (not Apple's header): the conversion-state and wide
// character types that <wchar.h>, <wctype.h> and <xlocale.h> share.
#pragma once
#include <sys/_types.h>
typedef union {
    char __mbstate8[128];
    long long _mbstateL;
} mbstate_t;
typedef __darwin_wint_t wint_t;
typedef __darwin_wctype_t wctype_t;
#define WEOF ((wint_t)-1)
