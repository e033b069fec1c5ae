// The transient progress bar of progress.h and the engineering-unit time texts
// it shows (s down to fs, three significant digits).
#include "host/output/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace korvel::sim {

namespace {

// Draws a one-line bar that rewrites itself in place with carriage returns, and formats the times
// it shows. Each update turns the simulated time into a whole permille and redraws only when that
// differs from the one on the line. The remembered permille and line length are the shared state:
// drawing sets them, clearing resets them, and finishing clears before it switches the bar off.
constexpr int kBarWidth = 30;

}  // namespace

std::string time_text(double seconds) {
    if (!std::isfinite(seconds)) return "? s";
    static const struct {
        double factor;
        const char* unit;
    } units[] = {{1.0, "s"}, {1e-3, "ms"}, {1e-6, "us"}, {1e-9, "ns"}, {1e-12, "ps"}, {1e-15, "fs"}};
    const double magnitude = std::fabs(seconds);
    if (magnitude == 0.0) return "0 s";
    for (const auto& u : units) {
        // The factor 0.9995 moves up a unit where three digits would round to 1000: 999.6 us
        // prints as "1 ms", not "1e+03 us".
        if (magnitude >= u.factor * 0.9995 || u.factor == 1e-15) {
            char buffer[48];
            std::snprintf(buffer, sizeof buffer, "%.3g %s", seconds / u.factor, u.unit);
            return buffer;
        }
    }
    return "0 s";
}

Progress::Progress(double tstop, bool enabled) : tstart_(0.0), tstop_(tstop) {
    if (enabled && ::isatty(STDERR_FILENO)) stream_ = stderr;
}

Progress::Progress(double tstart, double tstop, std::FILE* stream) : tstart_(tstart), tstop_(tstop), stream_(stream) {}

Progress::~Progress() {
    finish();
}

void Progress::update(double t) {
    if (!active() || !std::isfinite(t)) return;
    const double span = tstop_ - tstart_;
    double fraction = span > 0.0 ? (t - tstart_) / span : 1.0;
    fraction = std::clamp(fraction, 0.0, 1.0);
    // The 1e-9 keeps a product just under a whole number, such as 399.9999999999999, from being
    // floored to 399.
    const int permille = static_cast<int>(std::floor(fraction * 1000.0 + 1e-9));
    if (permille == shown_permille_) return;
    draw(permille, t);
}

void Progress::draw(int permille, double t) {
    const int filled = permille * kBarWidth / 1000;
    std::string line = "\r[";
    line.append(static_cast<size_t>(filled), '#');
    line.append(static_cast<size_t>(kBarWidth - filled), '.');
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "] %5.1f %%  t = %s", permille / 10.0, time_text(t).c_str());
    line += numbers;
    // The leading carriage return takes up no column, so it is not counted.
    const size_t length = line.size() - 1;
    // Blanks over the rest of a longer previous line (no terminal escapes).
    if (length < shown_length_) line.append(shown_length_ - length, ' ');
    std::fputs(line.c_str(), stream_);
    std::fflush(stream_);
    shown_permille_ = permille;
    shown_length_ = length;
}

void Progress::clear() {
    if (!active() || shown_permille_ < 0) return;
    std::string line = "\r";
    line.append(shown_length_, ' ');
    line += '\r';
    std::fputs(line.c_str(), stream_);
    std::fflush(stream_);
    shown_permille_ = -1;
    shown_length_ = 0;
}

void Progress::finish() {
    if (!active()) return;
    // Must come before the flag is set, since clear() does nothing once active() is false.
    clear();
    finished_ = true;
}

}  // namespace korvel::sim
