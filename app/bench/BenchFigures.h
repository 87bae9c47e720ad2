#pragma once

// What the desktop's benchmarks print their figures with.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace BenchFigures {

using TClock = std::chrono::steady_clock;

inline double Ms(TClock::duration D) {
    return std::chrono::duration<double, std::milli>(D).count();
}

// The value Fraction of the way up Values, as the nearest rank; 0 for none.
inline double Percentile(std::vector<double> Values, double Fraction) {
    if (Values.empty())
        return 0;
    std::sort(Values.begin(), Values.end());
    const auto index = static_cast<std::size_t>(std::ceil(Fraction * double(Values.size()))) - 1;
    return Values[std::min(index, Values.size() - 1)];
}

// This process's resident set, in MiB; 0 where /proc does not say.
inline double RssMiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kib = 0;
            status >> kib;
            return kib / 1024;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

} // namespace BenchFigures
