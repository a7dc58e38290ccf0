// Peak resident memory of "install-runtime" (the release backend program) downloading a 40 MB
// archive from the loopback world server and unpacking the core from it. Goal: at most 1.2 times
// the archive size plus 16 MB. The idle program's peak (a "ping") is shown beside it.

#include "endpoints.h"
#include "json_text.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <openssl/evp.h>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zip.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t archive_core_bytes = 40 * 1024 * 1024;
constexpr double allowed_factor = 1.2;
constexpr double allowed_extra_mb = 16.0;
constexpr double megabyte = 1024.0 * 1024.0;
const std::string download_path = "/download/sing-box-1.11.0-windows-amd64.zip";

std::string read_file(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A stored (incompressible) core of `archive_core_bytes`, so the archive is as large as the core.
// Everything is streamed through files: a child's peak resident memory counts the memory of this
// process at the moment it was started, so this process stays small.
fs::path make_archive(const fs::path& scratch) {
    auto core_path = scratch / "core.bin";
    {
        std::ofstream core(core_path, std::ios::binary | std::ios::trunc);
        std::mt19937_64 random(42);
        std::vector<std::uint64_t> block(1024 * 1024 / sizeof(std::uint64_t));
        for (std::size_t written = 0; written < archive_core_bytes;
             written += block.size() * sizeof(std::uint64_t)) {
            for (auto& value : block) {
                value = random();
            }
            core.write(reinterpret_cast<const char*>(block.data()),
                       static_cast<std::streamsize>(block.size() * sizeof(std::uint64_t)));
        }
    }
    auto path = scratch / "served.zip";
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    zip_source_t* source = zip_source_file(archive, core_path.c_str(), 0, 0);
    auto index = zip_file_add(archive, "sing-box-1.11.0-windows-amd64/sing-box.exe", source, 0);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    if (zip_close(archive) != 0) {
        throw std::runtime_error("cannot write the archive");
    }
    fs::remove(core_path);
    return path;
}

std::string sha256_of_file(const fs::path& path) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::ifstream stream(path, std::ios::binary);
    std::vector<char> chunk(1024 * 1024);
    while (stream.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || stream.gcount() > 0) {
        EVP_DigestUpdate(context, chunk.data(), static_cast<std::size_t>(stream.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    std::string hex;
    char pair[3];
    for (unsigned int index = 0; index < length; ++index) {
        std::snprintf(pair, sizeof(pair), "%02x", digest[index]);
        hex += pair;
    }
    return hex;
}

struct Run {
    int exit_code = -1;
    long peak_kb = 0;
};

// Runs a program with extra environment variables; its output goes to `output`.
Run run(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& extra,
        const fs::path& output) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        if (!extra.contains(text.substr(0, text.find('=')))) {
            environment.push_back(text);
        }
    }
    for (const auto& [name, value] : extra) {
        environment.push_back(name + "=" + value);
    }
    std::vector<char*> argv;
    std::vector<std::string> args = arguments;
    for (auto& argument : args) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    Run result;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.peak_kb = usage.ru_maxrss;
    }
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

class World {
public:
    World() {
        char pattern[] = "/tmp/quorvel-install-bench-XXXXXX";
        root_ = ::mkdtemp(pattern);
        auto build_root = fs::path(QUORVEL_BACKEND_PATH).parent_path().parent_path().parent_path();
        std::string server = (build_root / "tools" / "world_server" / "world_server").string();
        std::string folder = (root_ / "world").string();
        std::vector<char*> argv = {server.data(), const_cast<char*>("--dir"), folder.data(), nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start the world server at " + server);
        }
        for (int attempt = 0; attempt < 3000 && !fs::exists(root_ / "world" / "ports.json"); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        auto ports = quorvel::Json::parse(read_file(root_ / "world" / "ports.json"));
        port_ = ports.at("direct").get<int>();

        auto archive = make_archive(root_);
        archive_size_ = fs::file_size(archive);
        std::string url =
            "https://" + std::string(quorvel::endpoints::core_release_metadata.host) + download_path;
        quorvel::Json asset = {{"name", "sing-box-1.11.0-windows-amd64.zip"},
                               {"browser_download_url", url},
                               {"digest", "sha256:" + sha256_of_file(archive)}};
        quorvel::Json rules = quorvel::Json::array();
        rules.push_back({{"path", std::string(quorvel::endpoints::core_release_metadata.path)},
                         {"json", {{"assets", quorvel::Json::array({asset})}}}});
        rules.push_back({{"path", download_path}, {"body_file", (root_ / "served.zip").string()}});
        write_file(root_ / "world" / "behaviour.json", quorvel::encode_compact({{"rules", rules}}));
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;
    ~World() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // A fresh home whose runtime folder has the driver but no core, so the download runs.
    std::map<std::string, std::string> fresh_home(int number) const {
        auto home = root_ / ("home" + std::to_string(number));
        write_file(home / "local" / "QuorvelUnified" / "runtime" / "wintun.dll", "driver");
        fs::create_directories(home / "drive");
        std::string host(quorvel::endpoints::core_release_metadata.host);
        return {{"HOME", (home / "home").string()},
                {"XDG_DATA_HOME", (home / "local").string()},
                {"QUORVEL_SYSTEM_DRIVE", (home / "drive").string()},
                {"QUORVEL_CONNECT_TO", host + ":443:127.0.0.1:" + std::to_string(port_)},
                {"QUORVEL_CA_FILE", (root_ / "world" / "ca.pem").string()}};
    }

    const fs::path& root() const { return root_; }
    std::size_t archive_size() const { return archive_size_; }

private:
    fs::path root_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::size_t archive_size_ = 0;
};

void BM_InstallRuntimePeakMemory(benchmark::State& state) {
    World world;
    int number = 0;
    long worst_kb = 0;
    long idle_kb = 0;
    for (auto _ : state) {
        auto environment = world.fresh_home(++number);
        auto installed =
            run({QUORVEL_BACKEND_PATH, "install-runtime"}, environment, world.root() / "out.txt");
        if (installed.exit_code != 0 ||
            read_file(world.root() / "out.txt").find("\"ok\":true") == std::string::npos) {
            state.SkipWithError(("install-runtime failed: " + read_file(world.root() / "out.txt")).c_str());
            return;
        }
        worst_kb = std::max(worst_kb, installed.peak_kb);
        idle_kb = std::max(
            idle_kb, run({QUORVEL_BACKEND_PATH, "ping"}, environment, world.root() / "ping.txt").peak_kb);
    }
    double archive_mb = static_cast<double>(world.archive_size()) / megabyte;
    double peak_mb = static_cast<double>(worst_kb) / 1024.0;
    double limit_mb = allowed_factor * archive_mb + allowed_extra_mb;
    state.counters["archive_MB"] = archive_mb;
    state.counters["peak_MB"] = peak_mb;
    state.counters["idle_peak_MB"] = static_cast<double>(idle_kb) / 1024.0;
    state.counters["limit_MB"] = limit_mb;
    std::printf(
        "archive %.1f MB: install-runtime peak RSS %.1f MB (idle program %.1f MB), limit %.1f MB: %s\n",
        archive_mb, peak_mb, static_cast<double>(idle_kb) / 1024.0, limit_mb,
        peak_mb <= limit_mb ? "within" : "OVER");
}
BENCHMARK(BM_InstallRuntimePeakMemory)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
