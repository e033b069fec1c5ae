// The output folder's clean-up: which names are the result writers'
// temporary files (".<name>.csv|raw.<pid>.<n>.tmp", ".meas.txt.<pid>.<n>.tmp"),
// and that only those of processes that no longer run are removed.
#include "host/output/output_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "host/output/results.h"
#include "tests/host/temp_dir.h"

using namespace korvel::sim;
using korvel::sim::testing::TempDir;

// A match needs a leading dot, a non-empty stem, a known extension, then a process id and a
// counter, both in digits, and .tmp at the very end. The ten-digit id 1234567890 is refused, while
// 4999999 passes.
TEST(OutputFolder, TemporaryNamesOfTheResultWriters) {
    struct Case {
        const char* name;
        bool temporary;
        long pid;
    } cases[] = {
        {".op.csv.12.0.tmp", true, 12},
        {".tran.raw.4999999.17.tmp", true, 4999999},
        {".dc2.csv.1.123.tmp", true, 1},
        {".ac.csv.7.0.tmp", true, 7},
        {"op.csv.12.0.tmp", false, 0},
        {".op.txt.12.0.tmp", false, 0},
        {".op.csv.12.tmp", false, 0},
        {".op.csv.x.0.tmp", false, 0},
        {".op.csv.12.0.tmpx", false, 0},
        {".csv.12.0.tmp", false, 0},
        {".notes.tmp", false, 0},
        {".op.csv.1234567890.0.tmp", false, 0},
        {".meas.txt.31.2.tmp", true, 31},
        {".xmeas.txt.31.2.tmp", false, 0},
        {"tran.csv", false, 0},
        // gnuplot's picture while it draws a plot or a stress sheet
        {".stress.png.812.0.tmp", true, 812},
        {".stress-2.png.812.0.tmp", true, 812},
        {".v.svg.9.0.tmp", true, 9},
        {".stress.jpg.812.0.tmp", false, 0},
    };
    for (const Case& c : cases) {
        // The id is compared only for names that match; for the others nothing is asked of it.
        long pid = 0;
        EXPECT_EQ(is_result_temporary(c.name, pid), c.temporary) << c.name;
        if (c.temporary) {
            EXPECT_EQ(pid, c.pid) << c.name;
        }
    }
}

// 4999999 lies above the highest process id Linux hands out (4194304), so no running process can
// own that file.
TEST(OutputFolder, StaleTemporariesGoAndEverythingElseStays) {
    TempDir dir("outfolder");
    const std::string own = ".op.csv." + std::to_string(::getpid()) + ".0.tmp";  // this run has written nothing yet
    // The parent process is still running while this test does, which makes its id a dependable
    // example of a live owner.
    const std::string alive = ".op.raw." + std::to_string(::getppid()) + ".0.tmp";
    for (const std::string& name :
         {std::string(".op.csv.4999999.0.tmp"), own, alive, std::string("op.csv"), std::string(".op.csv.tmp")})
        std::ofstream(dir.file(name)) << "x";
    EXPECT_EQ(remove_stale_temporaries(dir.path().string()), 2);
    // The expected list is in byte order, '.' before 'o'. The name .op.csv.tmp stays because it
    // carries no process id.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{".op.csv.tmp", alive, "op.csv"}));
    std::string error;
    EXPECT_TRUE(prepare_output_folder(dir.file("new/sub"), error)) << error;
    EXPECT_TRUE(TempDir::entries(dir.path() / "new" / "sub").empty()) << "the probe file stayed";
    // The first path fails because /proc takes no new folders. The second is an existing folder
    // that takes no files, so only a trial write can reveal it; the message checked below comes
    // from that second call.
    EXPECT_FALSE(prepare_output_folder("/proc/self/korvel", error));
    EXPECT_FALSE(prepare_output_folder("/proc/self", error));
    EXPECT_NE(error.find("cannot write to the output folder /proc/self"), std::string::npos) << error;
}
