// Measuring tones in captured or converted audio: a least-squares fit of sines at given
// frequencies. A tone of the wrong frequency, a phase jump between blocks or a
// discontinuity shows as a small fitted amplitude and a large residual.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace tone_fit {

struct Fit {
    std::vector<double> amplitudes;  // one per frequency
    double residual_rms = 0;         // what the fitted sines leave unexplained
};

inline Fit fit(const std::vector<double>& x, double rate, const std::vector<double>& frequencies) {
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
    Fit result;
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

inline double rms(const std::vector<double>& x) {
    double sum = 0;
    for (double v : x) sum += v * v;
    return x.empty() ? 0 : std::sqrt(sum / double(x.size()));
}

}  // namespace tone_fit
