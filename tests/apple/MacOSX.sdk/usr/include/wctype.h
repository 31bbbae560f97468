// Compile-check declarations (not Apple's header): <wctype.h> of C11.
#pragma once
#include <sys/_wchar.h>
// Declares classification and case mapping for wide characters. The wctype and wctrans calls turn
// a property name into a handle for iswctype and towctrans; 0 means an unknown name.
typedef int wctrans_t;
#ifdef __cplusplus
extern "C" {
#endif
int iswalnum(wint_t c);
int iswalpha(wint_t c);
int iswblank(wint_t c);
int iswcntrl(wint_t c);
int iswdigit(wint_t c);
int iswgraph(wint_t c);
int iswlower(wint_t c);
int iswprint(wint_t c);
int iswpunct(wint_t c);
int iswspace(wint_t c);
int iswupper(wint_t c);
int iswxdigit(wint_t c);
int iswctype(wint_t c, wctype_t type);
wctype_t wctype(const char* name);
wint_t towlower(wint_t c);
wint_t towupper(wint_t c);
wint_t towctrans(wint_t c, wctrans_t t);
wctrans_t wctrans(const char* name);
#ifdef __cplusplus
}
#endif
