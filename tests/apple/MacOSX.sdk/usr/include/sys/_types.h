// Compile-check declarations (not Apple's header): the fixed-width types Darwin's C
// library builds on, as its open-source Libc names them and libc++ uses them.
#pragma once
typedef signed char __int8_t;
typedef unsigned char __uint8_t;
typedef short __int16_t;
typedef unsigned short __uint16_t;
typedef int __int32_t;
typedef unsigned int __uint32_t;
typedef long long __int64_t;
typedef unsigned long long __uint64_t;
typedef long __darwin_intptr_t;
typedef int __darwin_ct_rune_t;
typedef int __darwin_wint_t;
typedef __uint32_t __darwin_wctype_t;
