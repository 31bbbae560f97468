// Compile-check declarations (not Apple's header): <math.h> of C11, with the classification
// macros over clang's builtins and the M_ constants Darwin's header also defines.
#pragma once
// Declares the C math library: constants, macros that classify and compare floating-point values
// through compiler builtins, and the functions. Most functions come in threes, with no suffix for
// double, f for float and l for long double. This matters in C, where calling the plain name with
// a long double silently loses precision. Results that do not fit the return value go through a
// trailing pointer.
typedef float float_t;
typedef double double_t;
// Functions return this, with the proper sign, when a result overflows; here it is infinity.
#define HUGE_VAL __builtin_huge_val()
#define HUGE_VALF __builtin_huge_valf()
#define HUGE_VALL __builtin_huge_vall()
#define INFINITY __builtin_inff()
// A quiet NaN compares unequal to everything, itself included, so test for it with isnan and not
// with ==.
#define NAN __builtin_nanf("")
#define FP_NAN 1
#define FP_INFINITE 2
#define FP_ZERO 3
#define FP_NORMAL 4
#define FP_SUBNORMAL 5
// Written as a subtraction because 2147483648 does not fit in an int, so negating it would not
// give an int constant. FP_ILOGBNAN has the same value, so an ilogb result alone cannot tell zero
// from NaN.
#define FP_ILOGB0 (-2147483647 - 1)
#define FP_ILOGBNAN (-2147483647 - 1)
#define MATH_ERRNO 1
#define MATH_ERREXCEPT 2
// Errors are reported through the floating-point exception flags only; callers must not rely on
// errno.
#define math_errhandling MATH_ERREXCEPT
// The builtin fixes the order of its first five arguments as NaN, infinite, normal, subnormal,
// zero. This is not the numeric order of the codes, so do not sort them.
#define fpclassify(x) __builtin_fpclassify(FP_NAN, FP_INFINITE, FP_NORMAL, FP_SUBNORMAL, FP_ZERO, x)
#define isfinite(x) __builtin_isfinite(x)
#define isinf(x) __builtin_isinf(x)
#define isnan(x) __builtin_isnan(x)
#define isnormal(x) __builtin_isnormal(x)
// Sees the sign of zero and NaN too: it is true for -0.0, where x < 0 is false.
#define signbit(x) __builtin_signbit(x)
// This group gives false for a NaN operand without raising the invalid exception that the plain <
// and > operators raise.
#define isgreater(x, y) __builtin_isgreater(x, y)
#define isgreaterequal(x, y) __builtin_isgreaterequal(x, y)
#define isless(x, y) __builtin_isless(x, y)
#define islessequal(x, y) __builtin_islessequal(x, y)
// Differs from x != y when an operand is NaN: this gives false, != gives true.
#define islessgreater(x, y) __builtin_islessgreater(x, y)
#define isunordered(x, y) __builtin_isunordered(x, y)
// The constants have more digits than a double holds; the compiler rounds them to the nearest
// double.
#define M_E 2.71828182845904523536028747135266250
#define M_LN2 0.693147180559945309417232121458176568
#define M_LN10 2.30258509299404568401799145468436421
#define M_PI 3.14159265358979323846264338327950288
#define M_PI_2 1.57079632679489661923132169163975144
#define M_SQRT2 1.41421356237309504880168872420969808
#ifdef __cplusplus
extern "C" {
#endif
// The argument must lie in [-1, 1]; outside it the result is NaN. The same range holds for asin.
double acos(double x);
float acosf(float x);
long double acosl(long double x);
double asin(double x);
float asinf(float x);
long double asinl(long double x);
double atan(double x);
float atanf(float x);
long double atanl(long double x);
double cos(double x);
float cosf(float x);
long double cosl(long double x);
double sin(double x);
float sinf(float x);
long double sinl(long double x);
double tan(double x);
float tanf(float x);
long double tanl(long double x);
double acosh(double x);
float acoshf(float x);
long double acoshl(long double x);
double asinh(double x);
float asinhf(float x);
long double asinhl(long double x);
double atanh(double x);
float atanhf(float x);
long double atanhl(long double x);
double cosh(double x);
float coshf(float x);
long double coshl(long double x);
double sinh(double x);
float sinhf(float x);
long double sinhl(long double x);
double tanh(double x);
float tanhf(float x);
long double tanhl(long double x);
double exp(double x);
float expf(float x);
long double expl(long double x);
double exp2(double x);
float exp2f(float x);
long double exp2l(long double x);
// Keeps precision near zero: for x = 1e-20, exp(x) - 1 gives 0, while this gives about 1e-20.
// log1p does the same for log(1 + x).
double expm1(double x);
float expm1f(float x);
long double expm1l(long double x);
double log(double x);
float logf(float x);
long double logl(long double x);
double log10(double x);
float log10f(float x);
long double log10l(long double x);
double log1p(double x);
float log1pf(float x);
long double log1pl(long double x);
double log2(double x);
float log2f(float x);
long double log2l(long double x);
double logb(double x);
float logbf(float x);
long double logbl(long double x);
double cbrt(double x);
float cbrtf(float x);
long double cbrtl(long double x);
double fabs(double x);
float fabsf(float x);
long double fabsl(long double x);
double sqrt(double x);
float sqrtf(float x);
long double sqrtl(long double x);
double erf(double x);
float erff(float x);
long double erfl(long double x);
double erfc(double x);
float erfcf(float x);
long double erfcl(long double x);
// Gives the logarithm of the absolute value of gamma, so the sign of gamma is not in the result.
double lgamma(double x);
float lgammaf(float x);
long double lgammal(long double x);
double tgamma(double x);
float tgammaf(float x);
long double tgammal(long double x);
double ceil(double x);
float ceilf(float x);
long double ceill(long double x);
double floor(double x);
float floorf(float x);
long double floorl(long double x);
// Follows the current rounding mode, by default ties to even, so 2.5 gives 2. rint gives the same
// value but may also raise the inexact exception.
double nearbyint(double x);
float nearbyintf(float x);
long double nearbyintl(long double x);
double rint(double x);
float rintf(float x);
long double rintl(long double x);
// Ties go away from zero whatever the rounding mode: 2.5 gives 3 and -2.5 gives -3.
double round(double x);
float roundf(float x);
long double roundl(long double x);
double trunc(double x);
float truncf(float x);
long double truncl(long double x);
// The first argument is the vertical coordinate and the second the horizontal: atan2(1, 0) is pi /
// 2. Both signs are used to choose the quadrant.
double atan2(double x, double y);
float atan2f(float x, float y);
long double atan2l(long double x, long double y);
// The result takes the sign of the first argument: fmod(-5, 3) is -2. remainder rounds the
// quotient to nearest instead, so remainder(5, 3) is -1.
double fmod(double x, double y);
float fmodf(float x, float y);
long double fmodl(long double x, long double y);
double pow(double x, double y);
float powf(float x, float y);
long double powl(long double x, long double y);
// Avoids overflow in the intermediate squares: hypot(3e200, 4e200) is about 5e200, although 3e200
// squared is not finite.
double hypot(double x, double y);
float hypotf(float x, float y);
long double hypotl(long double x, long double y);
double fdim(double x, double y);
float fdimf(float x, float y);
long double fdiml(long double x, long double y);
// If just one argument is a NaN, the other is returned, so a NaN can vanish here and in fmin.
double fmax(double x, double y);
float fmaxf(float x, float y);
long double fmaxl(long double x, long double y);
double fmin(double x, double y);
float fminf(float x, float y);
long double fminl(long double x, long double y);
double remainder(double x, double y);
float remainderf(float x, float y);
long double remainderl(long double x, long double y);
double copysign(double x, double y);
float copysignf(float x, float y);
long double copysignl(long double x, long double y);
double nextafter(double x, double y);
float nextafterf(float x, float y);
long double nextafterl(long double x, long double y);
// Splits x into a fraction in [0.5, 1) by magnitude and a power of two: 8 gives 0.5 with *e = 4.
// ldexp puts them back together.
double frexp(double x, int* e);
float frexpf(float x, int* e);
long double frexpl(long double x, int* e);
double ldexp(double x, int e);
float ldexpf(float x, int e);
long double ldexpl(long double x, int e);
// Both parts keep the sign of x: -3.25 returns -0.25 and stores -3.
double modf(double x, double* i);
float modff(float x, float* i);
long double modfl(long double x, long double* i);
double scalbn(double x, int n);
float scalbnf(float x, int n);
long double scalbnl(long double x, int n);
double scalbln(double x, long n);
float scalblnf(float x, long n);
long double scalblnl(long double x, long n);
int ilogb(double x);
int ilogbf(float x);
int ilogbl(long double x);
// Rounds by the current mode, unlike lround, which takes ties away from zero: 2.5 gives 2 by
// default here and 3 there. A result outside the range of long is unspecified.
long lrint(double x);
long lrintf(float x);
long lrintl(long double x);
long long llrint(double x);
long long llrintf(float x);
long long llrintl(long double x);
long lround(double x);
long lroundf(float x);
long lroundl(long double x);
long long llround(double x);
long long llroundf(float x);
long long llroundl(long double x);
// Returns the same value as remainder; *q has the quotient's sign but is only guaranteed to hold
// its low three bits.
double remquo(double x, double y, int* q);
float remquof(float x, float y, int* q);
long double remquol(long double x, long double y, int* q);
// Computes x * y + z with a single rounding at the end, so results can differ from the separate
// operations.
double fma(double x, double y, double z);
float fmaf(float x, float y, float z);
long double fmal(long double x, long double y, long double z);
double nan(const char* tag);
float nanf(const char* tag);
long double nanl(const char* tag);
// The second argument is long double in all three forms, so the direction is not lost by rounding
// the target to a narrower type.
double nexttoward(double x, long double y);
float nexttowardf(float x, long double y);
long double nexttowardl(long double x, long double y);
#ifdef __cplusplus
}
#endif
