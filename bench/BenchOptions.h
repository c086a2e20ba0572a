// The options the file benchmarks share: --dir <folder>, --mib <n>, --full
// (the specified full size), --rounds <n>, --busy; and a reader of a
// benchmark's own whole-number options.
#pragma once

#include <cstdlib>
#include <string>

struct BenchOptions {
    std::string dir;
    size_t mib = 0;
    int rounds = 5;
    bool busy = false;
    bool full = false;
};

// Fills the options from the command line (mib keeps its default unless given).
inline void ParseBenchOptions(int argc, char** argv, BenchOptions* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--dir" && hasValue) {
            options->dir = argv[++i];
        } else if (a == "--mib" && hasValue) {
            options->mib = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--rounds" && hasValue) {
            options->rounds = std::atoi(argv[++i]);
        } else if (a == "--busy") {
            options->busy = true;
        } else if (a == "--full") {
            options->full = true;
        }
    }
}

// The whole-number value of a benchmark's own option "name value" (the last
// one given), or fallback when the command line names none.
inline int IntOption(int argc, char** argv, const std::string& name, int fallback) {
    int value = fallback;
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) value = std::atoi(argv[++i]);
    return value;
}
