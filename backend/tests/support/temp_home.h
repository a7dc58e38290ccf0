#pragma once

// Points every folder the backend uses (home, local application data, the fixed system-drive
// folders) at a fresh temporary folder for the life of the object, so no test touches the real
// user's files. Restores the previous environment afterwards.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quorvel::testing {

class TempHome {
public:
    TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    ~TempHome();

    const std::filesystem::path& root() const { return root_; }
    // $HOME, the profile folder.
    std::filesystem::path home() const { return root_ / "home"; }
    // The folder that stands for the local application-data folder.
    std::filesystem::path local_app_data() const { return root_ / "local"; }
    // The data folder the backend will use: local app data joined with "QuorvelUnified".
    std::filesystem::path data_dir() const { return local_app_data() / "QuorvelUnified"; }
    // The stand-in for "C:\".
    std::filesystem::path system_drive() const { return root_ / "drive"; }

    // The environment a child backend process should get to use these folders.
    std::map<std::string, std::string> environment() const;

private:
    void set(const std::string& name, const std::string& value);

    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// Sets or clears an environment variable for the life of the object.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value);
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ~ScopedVariable();

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Sets an environment variable of this process to UTF-8 text, or removes it when there is none.
void set_environment_variable(const std::string& name, const std::optional<std::string>& value);

// Reads a whole file as bytes; empty when it is missing.
std::string read_bytes(const std::filesystem::path& path);

// Writes a whole file, creating its folder.
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

} // namespace quorvel::testing
