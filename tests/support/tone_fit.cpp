#include "tests/support/tone_fit.h"

#include <cmath>
#include <cstddef>
#include <utility>

namespace test_support {

ToneFit fit_tones(std::span<const double> x, double rate, const std::vector<double>& frequencies) {
    const std::size_t k = 2 * frequencies.size();
    auto basis = [&](std::size_t j, std::size_t n) {
        const double phase = 2 * M_PI * frequencies[j / 2] * double(n) / rate;
        return j % 2 == 0 ? std::sin(phase) : std::cos(phase);
    };
    // Normal equations, solved by Gauss-Jordan elimination (k is small).
    std::vector<std::vector<double>> m(k, std::vector<double>(k + 1, 0.0));
    for (std::size_t n = 0; n < x.size(); ++n) {
        for (std::size_t i = 0; i < k; ++i) {
            const double bi = basis(i, n);
            for (std::size_t j = 0; j < k; ++j) m[i][j] += bi * basis(j, n);
            m[i][k] += bi * x[n];
        }
    }
    for (std::size_t i = 0; i < k; ++i) {
        std::size_t pivot = i;
        for (std::size_t r = i + 1; r < k; ++r)
            if (std::fabs(m[r][i]) > std::fabs(m[pivot][i])) pivot = r;
        std::swap(m[i], m[pivot]);
        for (std::size_t r = 0; r < k; ++r) {
            if (r == i || m[i][i] == 0) continue;
            const double factor = m[r][i] / m[i][i];
            for (std::size_t c = i; c <= k; ++c) m[r][c] -= factor * m[i][c];
        }
    }
    std::vector<double> coefficients(k);
    for (std::size_t i = 0; i < k; ++i) coefficients[i] = m[i][i] == 0 ? 0 : m[i][k] / m[i][i];
    ToneFit result;
    for (std::size_t j = 0; j < frequencies.size(); ++j)
        result.amplitudes.push_back(std::hypot(coefficients[2 * j], coefficients[2 * j + 1]));
    double sum = 0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        double model = 0;
        for (std::size_t i = 0; i < k; ++i) model += coefficients[i] * basis(i, n);
        sum += (x[n] - model) * (x[n] - model);
    }
    result.residual_rms = x.empty() ? 0 : std::sqrt(sum / double(x.size()));
    return result;
}

namespace {

template <class Sample>
double rms_of(std::span<const Sample> x) {
    double sum = 0;
    for (const Sample v : x) sum += double(v) * double(v);
    return x.empty() ? 0 : std::sqrt(sum / double(x.size()));
}

}  // namespace

double rms(std::span<const double> samples) { return rms_of(samples); }
double rms(std::span<const std::int16_t> samples) { return rms_of(samples); }

double crossing_frequency(std::span<const std::int16_t> samples, double rate) {
    std::size_t first = 0, last = 0, crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return double(crossings - 1) * rate / double(last - first);
}

}  // namespace test_support
