/*
 * Keeps settings as one JSON object per file, each store guarded by its own mutex. The file is
 * read once, when the store is built; set changes only memory, and save writes the whole object
 * back in one piece. SettingsStores hands out stores by file name and keeps each one it opened.
 */
#include "desktop/settings_store.hpp"

#include "os/os.hpp"

namespace dedu {

FileSettingsStore::FileSettingsStore(std::filesystem::path file) : file_(std::move(file)), values_(Json::object()) {
    auto text = os::read_regular_file(file_, MAX_SETTINGS_FILE_BYTES);
    if (!text) return;
    Json parsed = Json::parse(*text, nullptr, false);
    if (parsed.is_object()) values_ = std::move(parsed);
}

std::optional<Json> FileSettingsStore::get(std::string_view key) {
    std::lock_guard lk(m_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

void FileSettingsStore::set(std::string_view key, Json value) {
    std::lock_guard lk(m_);
    values_[std::string(key)] = std::move(value);
}

Status<std::string> FileSettingsStore::save() {
    std::string text;
    {
        std::lock_guard lk(m_);
        // Only the copy into text is made under the lock, so get and set are not held up while the
        // disk write runs.
        text = to_json_text(values_);
    }
    if (auto w = os::write_file_replacing(file_, text); !w) return unexpected(w.error().message);
    return Ok{};
}

Result<std::shared_ptr<SettingsStore>, std::string> SettingsStores::open(std::string_view file) {
    const std::filesystem::path rel(file);
    // The name must be a single path part. For example, "a/b" or "/x" is refused.
    if (file.empty() || rel.is_absolute() || rel.filename() != rel)
        return unexpected("invalid store file name: " + std::string(file));
    std::lock_guard lk(m_);
    auto it = open_.find(file);
    // The map keeps every store it opened, so a second open of the same name returns that same
    // store, with any values set but not yet saved.
    if (it != open_.end()) return std::shared_ptr<SettingsStore>(it->second);
    auto store = std::make_shared<FileSettingsStore>(folder_ / rel);
    open_.emplace(std::string(file), store);
    return std::shared_ptr<SettingsStore>(store);
}

std::filesystem::path app_data_dir() { return os::user_data_dir() / std::string(APP_IDENTIFIER); }

}  // namespace dedu
