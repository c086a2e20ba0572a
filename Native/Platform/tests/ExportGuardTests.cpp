/*
 * Checks that exceptions thrown inside an exported function are turned into its failure value, a
 * last-error code and at most one log line. Small static functions play the exports: each wraps a
 * body that throws on request in one guard call. The recording shell appends its lines to g_lines,
 * which the tests clear before they count, while the silent shell is used where only the returned
 * value matters.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "ExportGuard.h"

namespace {

// Shared by the tests that use the recording shell, so a test must clear it before its calls or it
// counts the lines of others.
std::vector<std::string> g_lines;

void Record(const plat::ExportEscape& escape) {
    // A line looks like "CodeExport nomem std::bad_alloc": the export's name, the kind of escape,
    // then its text. The tests compare these strings exactly or by prefix.
    g_lines.push_back(std::string(escape.exportName) + (escape.noMemory ? " nomem " : " other ") + escape.What());
}

constexpr plat::ExportShell kRecorded{&Record, true, ERROR_INVALID_FUNCTION};

struct CodedFailure : std::runtime_error {
    CodedFailure(int c) : std::runtime_error("coded"), code(c) {}
    int code;
};

}  // namespace

// Stand-ins of exports, each one guard call as the tree's exports are.
static DWORD CodeExport(int what) {
    // No name is passed in, yet the log is expected to show "CodeExport", the function that makes
    // the guard call. Renaming these functions therefore changes the expected lines.
    return plat::GuardCode(kRecorded, [&]() -> DWORD {
        if (what == 1) throw std::bad_alloc();
        if (what == 2) throw std::runtime_error("broken");
        if (what == 3) throw 42;
        return 7;
    });
}

static BOOL ValueExport(bool fail) {
    return plat::GuardExport(kRecorded, FALSE, [&]() -> BOOL {
        if (fail) throw std::bad_alloc();
        return TRUE;
    });
}

static int CodedExport(int code) {
    return plat::GuardExport(
        plat::kSilentExports,
        [](const plat::ExportEscape& e) {
            // For an exception of another type, or a null pointer, the cast gives null and the
            // export returns -1.
            const auto* coded = dynamic_cast<const CodedFailure*>(e.exception);
            return coded ? coded->code : -1;
        },
        [&]() -> int {
            if (code) throw CodedFailure(code);
            return 0;
        });
}

static bool g_ran = false;
static void VoidExport() {
    plat::GuardVoid(kRecorded, [&] {
        // Set before the throw, so that the test can tell that the body ran and did not merely
        // return early.
        g_ran = true;
        throw std::logic_error("late");
    });
}

// The failure value takes the body's type: a code wider than its literal
// stays whole.
static uintptr_t WideExport(bool fail) {
    // The literal 0 is an int, while the body returns uintptr_t. Were the result type taken from
    // the literal, 0x80070057 would not fit a 32-bit int.
    return plat::GuardExport(plat::kSilentExports, 0, [&]() -> uintptr_t {
        if (fail) throw std::runtime_error("wide");
        return 0x80070057u;
    });
}

namespace {

TEST(ExportGuard, TheFailureValueTakesTheBodysType) {
    EXPECT_EQ(WideExport(false), uintptr_t{0x80070057u});
    EXPECT_EQ(WideExport(true), uintptr_t{0});
}

TEST(ExportGuard, CodesAreTheSpecifiedOnesAndEachEscapeIsLoggedOnce) {
    g_lines.clear();
    SetLastError(0);
    EXPECT_EQ(CodeExport(0), 7u);
    // A body that returns normally is not logged; only escapes are.
    EXPECT_TRUE(g_lines.empty());
    EXPECT_EQ(CodeExport(1), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(CodeExport(2), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(CodeExport(3), ERROR_INVALID_FUNCTION);
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[0], "CodeExport nomem std::bad_alloc");
    EXPECT_EQ(g_lines[1], "CodeExport other broken");
    EXPECT_EQ(g_lines[2], "CodeExport other unknown exception");
}

TEST(ExportGuard, AFailedAllocationGivesTheFailureValue) {
    g_lines.clear();
    EXPECT_EQ(ValueExport(false), TRUE);
    EXPECT_EQ(ValueExport(true), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    ASSERT_EQ(g_lines.size(), 1u);
    // Finding the text at position 0 is a prefix test, which leaves the exception's own wording
    // open.
    EXPECT_EQ(g_lines[0].rfind("ValueExport nomem ", 0), 0u);
}

TEST(ExportGuard, ALibrarysOwnExceptionCarriesItsCode) {
    EXPECT_EQ(CodedExport(0), 0);
    EXPECT_EQ(CodedExport(12), 12);
}

TEST(ExportGuard, EscapeCodesTellAFailedAllocationFromOtherEscapes) {
    // The first code is for a failed allocation and the second for any other escape, as the runs
    // with 1 and 2 show.
    const plat::EscapeCodes<uint64_t> codes{3, 4};
    const auto run = [&](int what) {
        return plat::GuardExport(plat::kSilentExports, codes, [&]() -> uint64_t {
            if (what == 1) throw std::bad_alloc();
            if (what == 2) throw std::runtime_error("other");
            return 0;
        });
    };
    EXPECT_EQ(run(0), 0u);
    EXPECT_EQ(run(1), 3u);
    EXPECT_EQ(run(2), 4u);
}

TEST(ExportGuard, AVoidExportReturns) {
    g_lines.clear();
    VoidExport();
    EXPECT_TRUE(g_ran);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], "VoidExport other late");
}

}  // namespace
