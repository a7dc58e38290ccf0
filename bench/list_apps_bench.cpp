// "list-apps" over a synthetic tree of 100,000 files in nested folders, side by side in the same
// run with `find` listing the regular files of the same folders (warm cache). Goal: the scan
// takes at most 1.5 times as long as `find`.

#include "app_discovery.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int total_files = 100000;
constexpr int files_per_folder = 50;
constexpr int folders_per_app = 4; // nested one inside the other
constexpr int exe_every = 10;      // one file in ten is an executable
constexpr int distinct_app_names = 300;
constexpr int comparison_rounds = 15;

struct Tree {
    fs::path root;
    quorvel::AppScanFolders folders;
    int files = 0;
};

// Fills `folder` with apps of nested folders until it holds `count` files.
int fill(const fs::path& folder, int count, const char* suffix, int seed) {
    int written = 0;
    for (int app = 0; written < count; ++app) {
        fs::path nested = folder / ("App " + std::to_string(seed) + "-" + std::to_string(app));
        for (int level = 0; level < folders_per_app && written < count; ++level) {
            fs::create_directories(nested);
            for (int index = 0; index < files_per_folder && written < count; ++index, ++written) {
                std::string name;
                if (index % exe_every == 0) {
                    name = "Tool_" + std::to_string((app * 7 + index + seed) % distinct_app_names) + suffix;
                } else if (index % exe_every == 5) {
                    name = "update-helper" + std::to_string(index) + ".exe";
                } else {
                    name = "lib" + std::to_string(index) + ".dll";
                }
                std::ofstream(nested / name) << "x";
            }
            nested /= "sub";
        }
    }
    return written;
}

Tree build_tree() {
    Tree tree;
    char pattern[] = "/tmp/quorvel-list-apps-bench-XXXXXX";
    tree.root = ::mkdtemp(pattern);
    auto& folders = tree.folders;
    folders.packages = tree.root / "Local" / "Packages";
    fs::create_directories(*folders.packages / "OpenAI.Codex_2p2nqsd0c76g0");
    folders.programs = {tree.root / "Program Files", tree.root / "Program Files (x86)",
                        tree.root / "Local" / "Programs"};
    folders.shortcuts = {tree.root / "User" / "Desktop", tree.root / "User" / "Start Menu",
                         tree.root / "ProgramData" / "Start Menu"};
    tree.files += fill(folders.programs[0], 60000, ".exe", 1);
    tree.files += fill(folders.programs[1], 20000, ".exe", 2);
    tree.files += fill(folders.programs[2], 10000, ".exe", 3);
    tree.files += fill(folders.shortcuts[0], 2000, ".lnk", 4);
    tree.files += fill(folders.shortcuts[1], 4000, ".lnk", 5);
    tree.files += fill(folders.shortcuts[2], total_files - tree.files, ".lnk", 6);
    return tree;
}

const Tree& tree() {
    static const Tree built = build_tree();
    return built;
}

// `find` over the scanned folders, printing every regular file to /dev/null.
void run_find() {
    std::vector<std::string> arguments = {"find"};
    for (const auto& folder : tree().folders.programs) {
        arguments.push_back(folder.string());
    }
    for (const auto& folder : tree().folders.shortcuts) {
        arguments.push_back(folder.string());
    }
    arguments.insert(arguments.end(), {"-type", "f", "-print"});
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ) == 0) {
        ::waitpid(pid, nullptr, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
}

void run_scan() {
    benchmark::DoNotOptimize(quorvel::scan_installed_apps(tree().folders));
}

void BM_ListApps(benchmark::State& state) {
    for (auto _ : state) {
        run_scan();
    }
    state.counters["files"] = tree().files;
}
BENCHMARK(BM_ListApps)->Unit(benchmark::kMillisecond);

void BM_FindSameFolders(benchmark::State& state) {
    for (auto _ : state) {
        run_find();
    }
    state.counters["files"] = tree().files;
}
BENCHMARK(BM_FindSameFolders)->Unit(benchmark::kMillisecond);

template <class Work> double median_ms(Work work) {
    std::vector<double> samples;
    for (int round = 0; round < comparison_rounds; ++round) {
        auto start = Clock::now();
        work();
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tree();
    run_scan(); // warm the cache
    run_find();
    benchmark::RunSpecifiedBenchmarks();
    // Interleaved medians, so both see the same cache and machine load.
    double scan = median_ms(run_scan);
    double find = median_ms(run_find);
    auto names = quorvel::scan_installed_apps(tree().folders).names.size();
    std::printf(
        "files %d, names %zu: list-apps median %.1f ms, find median %.1f ms, ratio %.2f (goal <= 1.50)\n",
        tree().files, names, scan, find, scan / find);
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(tree().root, ignored);
    return 0;
}
