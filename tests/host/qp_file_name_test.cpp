// Instance names as file names: the one mapping that every QP file goes
// through keeps a plain name as it is, keeps every other name inside the
// output folder and short enough for any file system, and never maps two
// names to one file; the check that a QP file is complete.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "host/devices/qp_file.h"
#include "tests/host/temp_dir.h"

using namespace korvel::sim;
using korvel::sim::testing::TempDir;

TEST(QpFile, InstanceNamesBecomeSafeFileNames) {
    EXPECT_EQ(instance_file_name("nq1", ".qp"), "nq1.qp");
    EXPECT_EQ(instance_file_name("n_out-2.a+", ".qp"), "n_out-2.a+.qp");
    const std::string hostile[] = {"nsub/q1", "n/../../escaped",      "..",       ".",
                                   "",        std::string(300, 'x'),  "n\\q",     "n q",
                                   "n~q",     std::string("n\0q", 3), "n\xc3\xa9"};
    for (const std::string& name : hostile) {
        const std::string file = instance_file_name(name, ".qp");
        SCOPED_TRACE(name);
        EXPECT_EQ(file.find('/'), std::string::npos) << file;
        EXPECT_NE(file.front(), '.') << file;
        EXPECT_LE(file.size(), 100u) << file;
        EXPECT_EQ(file.substr(file.size() - 3), ".qp");
        for (const char c : file)
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) ||
                        std::string("_-+.~").find(c) != std::string::npos)
                << file;
    }
    EXPECT_EQ(qp_file_path("out", "n/../../escaped").rfind("out/", 0), 0u);
}

TEST(QpFile, DistinctNamesGiveDistinctFiles) {
    // Names that differ only where the mapping replaces or cuts characters, and their plain look-alikes.
    std::set<std::string> names = {"n/a",
                                   "n_a",
                                   "n\\a",
                                   "n a",
                                   "n_a~0",
                                   std::string(300, 'x'),
                                   std::string(299, 'x') + "y",
                                   std::string(64, 'x'),
                                   std::string(65, 'x')};
    for (int i = 0; i < 20000; ++i) names.insert("n/" + std::to_string(i));
    std::set<std::string> files;
    for (const auto& n : names) files.insert(instance_file_name(n, ".qp"));
    EXPECT_EQ(files.size(), names.size());
    // The same name always gives the same file (the AC instance finds what the large-signal one wrote).
    EXPECT_EQ(instance_file_name("nsub/q1", ".qp"), instance_file_name("nsub/q1", ".qp"));
}

TEST(QpFile, CheckRefusesMissingEmptyAndCutFiles) {
    TempDir dir("qp");
    std::string error;
    EXPECT_FALSE(check_qp_file(dir.file("none.qp"), error));
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
    std::ofstream(dir.file("empty.qp")).flush();
    EXPECT_FALSE(check_qp_file(dir.file("empty.qp"), error));
    std::ofstream(dir.file("cut.qp")) << "label\n0.5";
    EXPECT_FALSE(check_qp_file(dir.file("cut.qp"), error));
    EXPECT_NE(error.find("incomplete"), std::string::npos) << error;
    EXPECT_FALSE(check_qp_file(dir.path().string(), error));
    std::ofstream(dir.file("whole.qp")) << "label\n0.5\n";
    EXPECT_TRUE(check_qp_file(dir.file("whole.qp"), error)) << error;
}
