// The export and import tables of korvel.dll, the 32-bit Windows build. The
// test cross-builds the DLL from the present sources with the mingw toolchain
// (incrementally, in <build>/dll-cross) and reads its tables with the cross
// objdump. The host finds the five entries by their plain names only, and the
// machine it runs on has no MinGW runtime DLLs, so anything beyond the C
// runtime and kernel32 in the import table is a DLL that fails to load there.
// Without the cross compiler every test is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kSourceDir = KORVEL_SOURCE_DIR;
const std::string kCrossDir = std::string(KORVEL_BUILD_DIR) + "/dll-cross";
const std::string kObjdump = "i686-w64-mingw32-objdump";

bool on_path(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

bool cross_tools_present() {
    return on_path("i686-w64-mingw32-g++") && on_path(kObjdump);
}

std::string run_capture(const std::string& command, int& status) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    status = pclose(pipe);
    return output;
}

// Configures (once) and builds the cross tree. CTest may run the tests of
// this file in parallel processes, so the build runs under a file lock.
struct CrossBuild {
    bool ok = false;
    std::string log;
};

const CrossBuild& cross_build() {
    static const CrossBuild build = [] {
        CrossBuild b;
        std::filesystem::create_directories(kCrossDir);
        const int lock = open((kCrossDir + "/.build-lock").c_str(), O_CREAT | O_RDWR, 0644);
        if (lock >= 0) flock(lock, LOCK_EX);
        std::string command;
        if (!std::filesystem::exists(kCrossDir + "/CMakeCache.txt")) {
            command = "cmake -S '" + kSourceDir + "/dll' -B '" + kCrossDir + "' -DCMAKE_TOOLCHAIN_FILE='" + kSourceDir +
                      "/cmake/toolchain-mingw-i686.cmake' && ";
        }
        command += "cmake --build '" + kCrossDir + "' -j 4";
        int status = 0;
        b.log = run_capture(command, status);
        b.ok = status == 0;
        if (lock >= 0) {
            flock(lock, LOCK_UN);
            close(lock);
        }
        return b;
    }();
    return build;
}

std::string objdump(const std::string& file) {
    int status = 0;
    std::string text = run_capture(kObjdump + " -p '" + file + "'", status);
    EXPECT_EQ(status, 0) << text;
    return text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The names of the [Ordinal/Name Pointer] table.
std::vector<std::string> export_names(const std::string& dump) {
    std::vector<std::string> names;
    bool inside = false;
    static const std::regex entry(R"(^\s*\[\s*\d+\]\s+(\S+)\s*$)");
    for (const std::string& line : lines_of(dump)) {
        if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
            inside = true;
            continue;
        }
        if (!inside) continue;
        std::smatch m;
        if (std::regex_match(line, m, entry)) {
            names.push_back(m[1]);
        } else if (line.find_first_not_of(" \t") == std::string::npos) {
            break;
        }
    }
    return names;
}

// The number of entries of the export address table, named or not.
long export_address_count(const std::string& dump) {
    static const std::regex count(R"(^\s*Export Address Table\s+([0-9a-fA-F]+)\s*$)");
    for (const std::string& line : lines_of(dump)) {
        std::smatch m;
        if (std::regex_match(line, m, count)) return std::stol(m[1], nullptr, 16);
    }
    return -1;
}

std::set<std::string> imported_dlls(const std::string& dump) {
    std::set<std::string> dlls;
    static const std::regex name(R"(^\s*DLL Name:\s+(\S+)\s*$)");
    for (const std::string& line : lines_of(dump)) {
        std::smatch m;
        if (std::regex_match(line, m, name)) {
            std::string dll = m[1];
            std::transform(dll.begin(), dll.end(), dll.begin(), [](unsigned char c) { return std::tolower(c); });
            dlls.insert(dll);
        }
    }
    return dlls;
}

bool allowed_import(const std::string& dll) {
    static const std::regex crt(R"(^api-ms-win-crt-[a-z0-9-]+\.dll$)");
    return dll == "msvcrt.dll" || dll == "kernel32.dll" || std::regex_match(dll, crt);
}

class DllTables : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cross_tools_present()) {
            GTEST_SKIP() << "i686-w64-mingw32 cross compiler not installed, korvel.dll not checked; install it with "
                            "'apt-get install -y g++-mingw-w64-i686' (make dll does so when run as root)";
        }
        const CrossBuild& build = cross_build();
        ASSERT_TRUE(build.ok) << "cross build of korvel.dll failed:\n" << build.log;
    }
    static std::string dll() { return kCrossDir + "/korvel.dll"; }
    static std::string test_host() { return kCrossDir + "/dll_test_host.exe"; }
};

TEST_F(DllTables, IsA32BitWindowsDll) {
    const std::string dump = objdump(dll());
    EXPECT_NE(dump.find("file format pei-i386"), std::string::npos) << dump.substr(0, 400);
    // The DLL flag of the file header's characteristics (0x2000).
    static const std::regex characteristics(R"(Characteristics\s+0x([0-9a-fA-F]+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dump, m, characteristics));
    EXPECT_NE(std::stoul(m[1], nullptr, 16) & 0x2000u, 0u);
}

TEST_F(DllTables, ExportsExactlyTheFiveEntriesUnderPlainNames) {
    const std::string dump = objdump(dll());
    std::vector<std::string> names = export_names(dump);
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected = {"GetPlugIn", "GetVersionNumber", "ListNodeInfo", "UDMInit", "UDMMain"};
    EXPECT_EQ(names, expected) << dump;
    // No further entry exported by ordinal only.
    EXPECT_EQ(export_address_count(dump), 5);
}

TEST_F(DllTables, ExportNamesCarryNoCallingConventionDecoration) {
    for (const std::string& name : export_names(objdump(dll()))) {
        EXPECT_EQ(name.find('@'), std::string::npos) << name << " is a stdcall name";
        EXPECT_NE(name.front(), '_') << name << " carries the C symbol prefix";
        EXPECT_EQ(name.find("_Z"), std::string::npos) << name << " is a C++ mangled name";
    }
}

TEST_F(DllTables, DllImportsOnlyTheCRuntimeAndKernel32) {
    const std::set<std::string> dlls = imported_dlls(objdump(dll()));
    EXPECT_TRUE(dlls.count("kernel32.dll")) << "GlobalLock and GlobalUnlock come from kernel32";
    for (const std::string& d : dlls) EXPECT_TRUE(allowed_import(d)) << "korvel.dll imports " << d;
}

TEST_F(DllTables, TestHostIsLinkedStatically) {
    const std::set<std::string> dlls = imported_dlls(objdump(test_host()));
    ASSERT_FALSE(dlls.empty());
    for (const std::string& d : dlls) EXPECT_TRUE(allowed_import(d)) << "dll_test_host.exe imports " << d;
}

// The checks themselves: a table with an extra export, a decorated name or a
// runtime DLL must not pass.
TEST(DllTableParsing, RecognisesForeignExportsAndImports) {
    const std::string dump =
        "korvel.dll:     file format pei-i386\n"
        "\tExport Address Table \t\t00000006\n"
        "[Ordinal/Name Pointer] Table\n"
        "\t[   0] GetPlugIn\n"
        "\t[   1] UDMMain@24\n"
        "\n"
        "\tDLL Name: KERNEL32.dll\n"
        "\tDLL Name: libwinpthread-1.dll\n";
    EXPECT_EQ(export_names(dump), (std::vector<std::string>{"GetPlugIn", "UDMMain@24"}));
    EXPECT_EQ(export_address_count(dump), 6);
    const std::set<std::string> dlls = imported_dlls(dump);
    EXPECT_EQ(dlls, (std::set<std::string>{"kernel32.dll", "libwinpthread-1.dll"}));
    EXPECT_FALSE(allowed_import("libwinpthread-1.dll"));
    EXPECT_FALSE(allowed_import("libstdc++-6.dll"));
    EXPECT_FALSE(allowed_import("user32.dll"));
    EXPECT_TRUE(allowed_import("api-ms-win-crt-runtime-l1-1-0.dll"));
}

}  // namespace
