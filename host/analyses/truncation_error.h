// The transient's local truncation error: divided differences over the
// accepted points.
#pragma once

#include <vector>

namespace korvel::sim {

inline double at_index(const std::vector<double>& v, int k) {
    return k >= 0 ? v[k] : 0.0;
}

// Divided differences of order m (at most 4) over the times t[0] .. t[m]: of the points (t[0], v[0]) ..
// (t[m], v[m]) for any values v, with the differences of the times formed once for all of them.
class DividedDifference {
public:
    DividedDifference(const double* t, int m) : m_(m) {
        int j = 0;
        for (int k = 1; k <= m; ++k)
            for (int i = 0; i + k <= m; ++i) span_[j++] = t[i] - t[i + k];
    }
    double operator()(const double* v) const {
        double d[5];
        for (int i = 0; i <= m_; ++i) d[i] = v[i];
        int j = 0;
        for (int k = 1; k <= m_; ++k)
            for (int i = 0; i + k <= m_; ++i) d[i] = (d[i] - d[i + 1]) / span_[j++];
        return d[0];
    }
    // The same for an order M known at compile time (M == m), unrolled.
    template <int M>
    double of(const double* v) const {
        double d[M + 1];
        for (int i = 0; i <= M; ++i) d[i] = v[i];
        int j = 0;
        for (int k = 1; k <= M; ++k)
            for (int i = 0; i + k <= M; ++i) d[i] = (d[i] - d[i + 1]) / span_[j++];
        return d[0];
    }

private:
    int m_;
    double span_[10];
};

}  // namespace korvel::sim
