// What every command pays before it does its work: loading the configuration and the runtime
// state, next to merely reading the two files' bytes, on realistic files in a temporary home.

#include "app_config.h"
#include "locations.h"
#include "platform.h"
#include "runtime_state.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace quorvel {
namespace {

constexpr int entries_per_list = 200;

// Points the data folder at a fresh temporary folder for the life of the object.
class BenchHome {
public:
    BenchHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a temporary folder");
        }
        root_ = pattern;
        ::setenv("HOME", root_.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "local").c_str(), 1);
        ::setenv("QUORVEL_SYSTEM_DRIVE", (root_ / "drive").c_str(), 1);
    }
    BenchHome(const BenchHome&) = delete;
    BenchHome& operator=(const BenchHome&) = delete;
    ~BenchHome() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

private:
    std::filesystem::path root_;
};

std::vector<std::string> numbered(const std::string& prefix, const std::string& suffix) {
    std::vector<std::string> entries;
    for (int i = 0; i < entries_per_list; ++i) {
        entries.push_back(prefix + std::to_string(i) + suffix);
    }
    return entries;
}

// A record the way a long-time user's file looks: full lists and an already normalized record,
// so loading it writes nothing.
AppConfig realistic_config() {
    auto config = default_config();
    config.vless_link =
        "vless://0b6b1a5e-3d7c-4f25-9a3e-2f7f8a9c1d42@vpn.example.net:443?type=tcp&security=reality"
        "&pbk=Wq3Jt0bV5k9H2nQm7yXc4LrA8uP1sDfG6hZeKoTiMvU&fp=chrome&sni=www.example.com&sid=6ba85179e30d4fc2"
        "&flow=xtls-rprx-vision#Нидерланды";
    config.vpn_domains = numbered("tunnel-site-", ".example.com");
    config.direct_domains = numbered("direct-site-", ".example.ru");
    config.dpi_domains = numbered("dpi-site-", ".example.org");
    config.vpn_apps = numbered("Tunnel Application ", ".exe");
    config.direct_apps = numbered("direct_application_", ".exe");
    config.dpi_apps = numbered("DpiApplication", ".exe");
    return config;
}

BackendRuntimeState realistic_runtime_state() {
    return BackendRuntimeState{
        .connected = true,
        .pid = 48213,
        .xray_pid = std::nullopt,
        .sing_box_pid = 48213,
        .last_ip = "203.0.113.54",
        .last_country = "Нидерланды",
        .last_city = "Амстердам",
        .last_country_code = "NL",
        .last_geo_lookup_unix = 1717171717,
        .last_route_check_unix = 1717171777,
        .route_fail_count = 0,
        .sing_box_start_time = 1234567,
        .last_recovery_unix = 0,
        .last_recovery_cause = "",
    };
}

class StoredFiles : public benchmark::Fixture {
public:
    void SetUp(const benchmark::State&) override {
        home_ = std::make_unique<BenchHome>();
        if (!save_config(realistic_config()) || !save_runtime_state(realistic_runtime_state())) {
            throw std::runtime_error("cannot write the benchmark files");
        }
        auto folder = data_dir();
        state_path_ = *folder / state_file_name;
        runtime_state_path_ = *folder / runtime_state_file_name;
    }
    void TearDown(const benchmark::State&) override { home_.reset(); }

protected:
    std::unique_ptr<BenchHome> home_;
    std::filesystem::path state_path_;
    std::filesystem::path runtime_state_path_;
};

BENCHMARK_F(StoredFiles, LoadConfigAndRuntimeState)(benchmark::State& state) {
    for (auto _ : state) {
        auto config = load_config();
        auto runtime = load_runtime_state();
        if (!config || !runtime) {
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(config);
        benchmark::DoNotOptimize(runtime);
    }
}

BENCHMARK_F(StoredFiles, ReadBothFilesRaw)(benchmark::State& state) {
    for (auto _ : state) {
        auto config_bytes = platform::read_whole_file(state_path_);
        auto runtime_bytes = platform::read_whole_file(runtime_state_path_);
        benchmark::DoNotOptimize(config_bytes);
        benchmark::DoNotOptimize(runtime_bytes);
    }
    state.counters["bytes"] = static_cast<double>(platform::read_whole_file(state_path_)->size() +
                                                  platform::read_whole_file(runtime_state_path_)->size());
}

BENCHMARK_F(StoredFiles, LoadConfig)(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(load_config());
    }
}

BENCHMARK_F(StoredFiles, LoadRuntimeState)(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(load_runtime_state());
    }
}

BENCHMARK_F(StoredFiles, ReadConfigDocumentOnly)(benchmark::State& state) {
    auto bytes = *platform::read_whole_file(state_path_);
    for (auto _ : state) {
        benchmark::DoNotOptimize(read_config_document(bytes));
    }
}

} // namespace
} // namespace quorvel

BENCHMARK_MAIN();
