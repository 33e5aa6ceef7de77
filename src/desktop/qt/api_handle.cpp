// The API's AppHandle on top of the application and its plugins.
#include "desktop/plugins.hpp"
#include "desktop/qt/core.hpp"

namespace dedu::desktop {

namespace {

// Each request looks up its plugin's facility at the moment it is called. A plugin that is not
// registered gives an error text. For the folder dialog that error goes through done, so done is
// still called once.
class QtAppHandle final : public AppHandle {
public:
    explicit QtAppHandle(App app) : app_(std::move(app)) {}

    void pick_folder(std::string_view title, const std::optional<std::filesystem::path>& start, std::string_view window,
                     std::stop_token stop, std::function<void(FolderPick)> done) override {
        if (auto d = dialogs(app_))
            d->pick_folder(title, start, window, std::move(stop), std::move(done));
        else
            done(FolderFailed{"the dialog plugin is not registered"});
    }

    Result<std::shared_ptr<SettingsStore>, std::string> store(std::string_view file) override {
        if (auto s = stores(app_)) return s->open(file);
        return unexpected(std::string("the store plugin is not registered"));
    }

    Status<std::string> notify(std::string_view title, std::string_view body) override {
        if (auto n = notifications(app_)) return n->show(title, body);
        return unexpected(std::string("the notification plugin is not registered"));
    }

private:
    App app_;
};

}  // namespace

// Every call makes a new handle. The handle holds a copy of this App, so it shares the same core.
std::shared_ptr<AppHandle> App::api_handle() const { return std::make_shared<QtAppHandle>(*this); }

}  // namespace dedu::desktop
