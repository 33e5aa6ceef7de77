#pragma once
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config/identity.hpp"
#include "desktop/app_handle.hpp"

namespace dedu {

// The largest settings file read; the program keeps one short value there.
inline constexpr std::size_t MAX_SETTINGS_FILE_BYTES = 1024 * 1024;

// A settings store kept in one JSON object file. Saving writes a temporary
// file beside it and renames it into place, so a crash never leaves a
// half-written file. What is not a regular file of at most
// MAX_SETTINGS_FILE_BYTES (a FIFO, a folder, a huge file), or cannot be read
// or parsed, starts the store empty.
class FileSettingsStore final : public SettingsStore {
public:
    explicit FileSettingsStore(std::filesystem::path file);

    std::optional<Json> get(std::string_view key) override;
    void set(std::string_view key, Json value) override;
    Status<std::string> save() override;

    const std::filesystem::path& file() const { return file_; }

private:
    const std::filesystem::path file_;
    std::mutex m_;
    Json values_;
};

// Opens stores by file name inside one folder; the same name gives the
// same store.
class SettingsStores {
public:
    explicit SettingsStores(std::filesystem::path folder) : folder_(std::move(folder)) {}
    Result<std::shared_ptr<SettingsStore>, std::string> open(std::string_view file);

private:
    std::filesystem::path folder_;
    std::mutex m_;
    std::map<std::string, std::shared_ptr<FileSettingsStore>, std::less<>> open_;
};

// The per-user data folder of the application ($XDG_DATA_HOME/<identifier>,
// by default ~/.local/share/<identifier>).
std::filesystem::path app_data_dir();

}  // namespace dedu
