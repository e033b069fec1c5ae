// A progress bar for transient runs on standard error, drawn only when
// standard error is a terminal:
//   [############..................]  40.0 %  t = 1.2 ms
// It redraws only when the shown tenth of a percent changes, and erases
// itself when finished, so that the run summary follows on a clean line.
#pragma once

#include <cstdio>
#include <string>

namespace korvel::sim {

class Progress {
public:
    // Draws on stderr when `enabled` and stderr is a terminal.
    Progress(double tstop, bool enabled);
    // Draws on `stream` whatever it is (for tests and other front ends).
    Progress(double tstart, double tstop, std::FILE* stream);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress();

    // The simulation has reached time `t`.
    void update(double t);
    // Erases the bar before another message goes to the same stream; the
    // next update draws it again.
    void clear();
    // Erases the bar for good; later updates draw nothing.
    void finish();

    bool active() const { return stream_ != nullptr && !finished_; }

private:
    void draw(int permille, double t);

    double tstart_ = 0.0;
    double tstop_ = 0.0;
    std::FILE* stream_ = nullptr;
    bool finished_ = false;
    int shown_permille_ = -1;  // -1: nothing on the line
    size_t shown_length_ = 0;
};

// "1.2 ms", "350 ns", "2 s": a time with an SI prefix and 3 significant digits.
std::string time_text(double seconds);

}  // namespace korvel::sim
