// Measuring tones in captured, converted or played audio. A least-squares fit of sines
// at given frequencies: a tone of the wrong frequency, a phase jump between blocks or a
// discontinuity shows as a small fitted amplitude and a large residual.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace test_support {

struct ToneFit {
    std::vector<double> amplitudes;  // one per frequency
    double residual_rms = 0;         // what the fitted sines leave unexplained
};

ToneFit fit_tones(std::span<const double> samples, double rate, const std::vector<double>& frequencies);

double rms(std::span<const double> samples);
double rms(std::span<const std::int16_t> samples);

// The frequency of a steady tone, from the first to the last of its rising zero
// crossings; 0 with fewer than two.
double crossing_frequency(std::span<const std::int16_t> samples, double rate);

}  // namespace test_support
