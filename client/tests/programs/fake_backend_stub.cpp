// The scripted stand-in for the backend executable that `FakeBackendProgram` copies into its
// folder as quorvel_backend (quorvel_backend.exe on Windows). It reads its script from files
// beside its own copy, so one built program serves every test:
//   runs.log  each run appends its arguments, joined by spaces, as one line
//   pids      each one-shot run appends its process id
//   serve_pids  each "serve" run appends its process id
//   delay     when present, a one-shot run waits that many seconds instead of answering
//   stdout, stderr  what a one-shot run prints on each stream (bytes as they are)
// Started with "serve" it stays alive for a while like a daemon, without listening: the test's
// `FakeDaemon` plays that part.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

constexpr std::chrono::seconds daemonLifetime{300};

std::filesystem::path ownFolder() {
#ifdef _WIN32
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return std::filesystem::path(path).parent_path();
#else
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
#endif
}

long long processId() {
#ifdef _WIN32
    return static_cast<long long>(::GetCurrentProcessId());
#else
    return static_cast<long long>(::getpid());
#endif
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void appendLine(const std::filesystem::path& path, const std::string& line) {
    std::ofstream(path, std::ios::binary | std::ios::app) << line << '\n';
}

int run(const std::vector<std::string>& arguments) {
    const std::filesystem::path folder = ownFolder();
    std::string joined;
    for (const std::string& argument : arguments) {
        joined += (joined.empty() ? "" : " ") + argument;
    }
    appendLine(folder / "runs.log", joined);
    if (!arguments.empty() && arguments.front() == "serve") {
        appendLine(folder / "serve_pids", std::to_string(processId()));
        std::this_thread::sleep_for(daemonLifetime);
        return 0;
    }
    appendLine(folder / "pids", std::to_string(processId()));
    if (std::filesystem::exists(folder / "delay")) {
        std::this_thread::sleep_for(std::chrono::seconds(std::stoi(readFile(folder / "delay"))));
        return 0;
    }
    const std::string out = readFile(folder / "stdout");
    const std::string err = readFile(folder / "stderr");
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return 0;
}

} // namespace

#ifdef _WIN32
// The arguments as UTF-16 from the system, turned into UTF-8 here, whatever the code page.
int wmain(int argc, wchar_t** argv) {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        const int size = ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, text.data(), size, nullptr, nullptr);
        arguments.push_back(text);
    }
    return run(arguments);
}
#else
int main(int argc, char** argv) {
    return run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
