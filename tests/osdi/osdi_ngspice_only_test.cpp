// What only the ngspice host shows of korvel.osdi: the plug-in's range message
// reaches ngspice's log under the instance's name while the analysis runs on,
// and a missing library is refused by name.
#include <gtest/gtest.h>

#include "tests/osdi/osdi_hosts.h"

namespace korvel::osdi::testing {
namespace {

TEST(OsdiErrors, OutOfRangeParameterIsReportedAndTheRunGoesOn) {
    SKIP_WITHOUT_OSDI_NGSPICE();
    const std::string folder = sim::testing::temp_folder("osdi_range");
    const NgspiceRun r = run_ngspice_osdi(
        "out of range\n.model bad korvel BN0=1e6\nVCC vcc 0 dc 5\nRL vcc c 1k\nRB vcc b 100k\nN1 b 0 c bad\n"
        ".control\nop\nprint v(c)\n.endc\n.end\n",
        folder, "range");
    ASSERT_TRUE(r.exited);
    EXPECT_NE(r.log.find("n1: BN0 is 1000000 and therefor out of range 1 .. 10000"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("v(c) = "), std::string::npos) << r.log;
}

TEST(OsdiErrors, MissingLibraryIsNamed) {
    SKIP_WITHOUT_OSDI_NGSPICE();
    const std::string folder = sim::testing::temp_folder("osdi_missing");
    const NgspiceRun r = run_ngspice_osdi(
        "missing library\n.control\npre_osdi " + folder + "/no_such.osdi\n.endc\nV1 1 0 1\nR1 1 0 1\n.op\n.end\n",
        folder, "missing");
    ASSERT_TRUE(r.exited);
    EXPECT_NE(r.log.find("Error opening osdi lib \"" + folder + "/no_such.osdi\""), std::string::npos) << r.log;
}

}  // namespace
}  // namespace korvel::osdi::testing
