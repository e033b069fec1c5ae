// The transient progress bar: what it draws, when it redraws and that it
// leaves a clean line.
#include "host/output/progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

using namespace korvel::sim;

namespace {

// Collects what a Progress writes.
class Capture {
public:
    Capture() : file_(std::tmpfile()) {}
    ~Capture() { std::fclose(file_); }
    std::FILE* file() { return file_; }
    std::string text() {
        std::fflush(file_);
        std::string content;
        std::rewind(file_);
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) content.append(buffer, n);
        std::fseek(file_, 0, SEEK_END);
        return content;
    }

private:
    std::FILE* file_;
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

}  // namespace

TEST(Progress, DrawsBarPercentAndTime) {
    Capture out;
    Progress bar(0.0, 2e-3, out.file());
    bar.update(1e-3);
    EXPECT_EQ(out.text(), "\r[###############...............]  50.0 %  t = 1 ms");
    bar.update(2e-3);
    EXPECT_NE(out.text().find("[##############################] 100.0 %  t = 2 ms"), std::string::npos);
}

TEST(Progress, RedrawsOnlyWhenTheShownTenthChanges) {
    Capture out;
    Progress bar(0.0, 1.0, out.file());
    for (int i = 0; i <= 100000; ++i) bar.update(i * 1e-5);
    // 1001 tenths of a percent from 0.0 to 100.0, each drawn once.
    EXPECT_EQ(count(out.text(), "\r["), 1001u);
    bar.update(0.5);  // going back (a rejected step) redraws
    EXPECT_EQ(count(out.text(), "\r["), 1002u);
}

TEST(Progress, ClampsAndIgnoresBadTimes) {
    Capture out;
    Progress bar(1.0, 3.0, out.file());
    bar.update(NAN);
    EXPECT_EQ(out.text(), "");
    bar.update(0.0);  // before tstart
    EXPECT_NE(out.text().find("   0.0 %"), std::string::npos) << out.text();
    bar.update(7.0);
    EXPECT_NE(out.text().find(" 100.0 %"), std::string::npos) << out.text();
    Capture zero;
    Progress empty(0.0, 0.0, zero.file());  // no span: full at once, no division by zero
    empty.update(0.0);
    EXPECT_NE(zero.text().find(" 100.0 %"), std::string::npos) << zero.text();
}

TEST(Progress, ClearAndFinishLeaveACleanLine) {
    Capture out;
    {
        Progress bar(0.0, 1.0, out.file());
        bar.update(0.25);
        const std::string drawn = out.text();
        bar.clear();
        const std::string cleared = out.text().substr(drawn.size());
        EXPECT_EQ(cleared, "\r" + std::string(drawn.size() - 1, ' ') + "\r");
        bar.update(0.25);  // drawn again after a message
        EXPECT_EQ(count(out.text(), "\r["), 2u);
        bar.finish();
        const size_t after_finish = out.text().size();
        bar.update(0.5);
        EXPECT_EQ(out.text().size(), after_finish);
        EXPECT_FALSE(bar.active());
    }
    const std::string text = out.text();
    EXPECT_EQ(text.back(), '\r');
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(Progress, ShorterLinesBlankTheRest) {
    Capture out;
    Progress bar(0.0, 2.0, out.file());
    bar.update(1.5);  // "t = 1.5 s"
    const size_t first = out.text().size();
    bar.update(1.999);  // "t = 2 s" is shorter
    const std::string second = out.text().substr(first);
    EXPECT_EQ(second.size(), first);
    EXPECT_EQ(second.back(), ' ');
}

TEST(Progress, StaysSilentWhenDisabledOrNotATerminal) {
    // Under the test runner stderr may or may not be a terminal; a disabled
    // bar never draws, and an enabled one only on a terminal.
    Progress off(1.0, false);
    EXPECT_FALSE(off.active());
    off.update(0.5);
    Progress on(1.0, true);
    EXPECT_EQ(on.active(), ::isatty(2) == 1);
}

TEST(Progress, TimeTexts) {
    EXPECT_EQ(time_text(0.0), "0 s");
    EXPECT_EQ(time_text(1.5), "1.5 s");
    EXPECT_EQ(time_text(1e-3), "1 ms");
    EXPECT_EQ(time_text(2.5e-7), "250 ns");
    EXPECT_EQ(time_text(999.9e-6), "1 ms");  // rounds up into the next prefix
}
