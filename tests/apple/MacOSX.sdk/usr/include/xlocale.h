// Compile-check declarations (not Apple's header): Darwin's per-locale functions, as its
// xlocale(3) manual page lists them, as far as libc++'s headers call them.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <sys/_wchar.h>
// Declares variants of the C library functions that take an explicit locale, so a caller can
// format, parse, classify or compare without changing the global locale. A handle comes from
// newlocale or duplocale, is passed to the _l functions and is released with freelocale. The mask
// bits choose which categories a new locale takes from the given name.
typedef struct _xlocale* locale_t;
// The union of the six category bits below: 1 + 2 + 4 + 8 + 16 + 32 = 63, or 0x3f. A new category
// bit would have to be added here too.
#define LC_ALL_MASK 0x3f
#define LC_COLLATE_MASK (1 << 0)
#define LC_CTYPE_MASK (1 << 1)
#define LC_MESSAGES_MASK (1 << 2)
#define LC_MONETARY_MASK (1 << 3)
#define LC_NUMERIC_MASK (1 << 4)
#define LC_TIME_MASK (1 << 5)
// A marker value and not a pointer to a locale object, so it must not be dereferenced.
#define LC_GLOBAL_LOCALE ((locale_t)-1)
#ifdef __cplusplus
extern "C" {
#endif
// Declared without members, which is enough for the pointer that localeconv_l returns.
struct lconv;
// On success a locale passed as base must no longer be used by the caller; on failure the result
// is null and base is unchanged.
locale_t newlocale(int mask, const char* name, locale_t base);
locale_t duplocale(locale_t loc);
int freelocale(locale_t loc);
// Sets the locale of the calling thread and returns the previous one, which callers keep to
// restore it; a null argument just queries.
locale_t uselocale(locale_t loc);
const char* querylocale(int mask, locale_t loc);
struct lconv* localeconv_l(locale_t loc);
int ___mb_cur_max_l(locale_t loc);
#define MB_CUR_MAX_L(x) (___mb_cur_max_l(x))
long long strtoll_l(const char* str, char** end, int base, locale_t loc);
unsigned long long strtoull_l(const char* str, char** end, int base, locale_t loc);
long strtol_l(const char* str, char** end, int base, locale_t loc);
unsigned long strtoul_l(const char* str, char** end, int base, locale_t loc);
double strtod_l(const char* str, char** end, locale_t loc);
float strtof_l(const char* str, char** end, locale_t loc);
long double strtold_l(const char* str, char** end, locale_t loc);
// The locale stands before the format, since the variable arguments have to come last.
int snprintf_l(char* str, size_t size, locale_t loc, const char* format, ...);
// Allocates the text and stores it in *ret, and the caller frees it.
int asprintf_l(char** ret, locale_t loc, const char* format, ...);
int vasprintf_l(char** ret, locale_t loc, const char* format, va_list ap);
int sscanf_l(const char* str, locale_t loc, const char* format, ...);
// The argument is an unsigned char value or EOF, so cast a plain char first: byte 0xE9 held in a
// signed char would arrive as -23.
int isalnum_l(int c, locale_t loc);
int isalpha_l(int c, locale_t loc);
int iscntrl_l(int c, locale_t loc);
int isdigit_l(int c, locale_t loc);
int isgraph_l(int c, locale_t loc);
int islower_l(int c, locale_t loc);
int isprint_l(int c, locale_t loc);
int ispunct_l(int c, locale_t loc);
int isspace_l(int c, locale_t loc);
int isupper_l(int c, locale_t loc);
int isxdigit_l(int c, locale_t loc);
int isblank_l(int c, locale_t loc);
int tolower_l(int c, locale_t loc);
int toupper_l(int c, locale_t loc);
int strcoll_l(const char* a, const char* b, locale_t loc);
size_t strxfrm_l(char* dst, const char* src, size_t n, locale_t loc);
int wcscoll_l(const wchar_t* a, const wchar_t* b, locale_t loc);
size_t wcsxfrm_l(wchar_t* dst, const wchar_t* src, size_t n, locale_t loc);
int iswalpha_l(wint_t c, locale_t loc);
int iswspace_l(wint_t c, locale_t loc);
int iswprint_l(wint_t c, locale_t loc);
int iswcntrl_l(wint_t c, locale_t loc);
int iswupper_l(wint_t c, locale_t loc);
int iswlower_l(wint_t c, locale_t loc);
int iswdigit_l(wint_t c, locale_t loc);
int iswpunct_l(wint_t c, locale_t loc);
int iswxdigit_l(wint_t c, locale_t loc);
int iswblank_l(wint_t c, locale_t loc);
wint_t towupper_l(wint_t c, locale_t loc);
wint_t towlower_l(wint_t c, locale_t loc);
wint_t btowc_l(int c, locale_t loc);
int wctob_l(wint_t c, locale_t loc);
size_t wcrtomb_l(char* s, wchar_t wc, mbstate_t* ps, locale_t loc);
size_t mbrtowc_l(wchar_t* pwc, const char* s, size_t n, mbstate_t* ps, locale_t loc);
int mbtowc_l(wchar_t* pwc, const char* s, size_t n, locale_t loc);
size_t mbrlen_l(const char* s, size_t n, mbstate_t* ps, locale_t loc);
size_t mbsrtowcs_l(wchar_t* dst, const char** src, size_t len, mbstate_t* ps, locale_t loc);
// The nms limit counts source bytes, while len counts wide characters in dst.
size_t mbsnrtowcs_l(wchar_t* dst, const char** src, size_t nms, size_t len, mbstate_t* ps, locale_t loc);
size_t wcsnrtombs_l(char* dst, const wchar_t** src, size_t nwc, size_t len, mbstate_t* ps, locale_t loc);
// Declared at file scope because in C a struct first named inside a prototype would be a separate
// type local to it.
struct tm;
size_t strftime_l(char* s, size_t maxsize, const char* format, const struct tm* tm, locale_t loc);
#ifdef __cplusplus
}
#endif
