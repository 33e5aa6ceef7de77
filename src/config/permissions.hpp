#pragma once
// The permission table of the web view: which framework and plugin commands a
// page may invoke, and the check the command channel makes on every call.
//
// A page names a framework or plugin command as "group|command" (for example
// "window|is_visible"); a name without '|' is one of the application's own
// commands, which have no entries here.
#include <compare>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dedu {

// Where the invoking page comes from: the application's own embedded pages,
// or any other address.
enum class ExecutionContext { local, remote };

// A window label pattern. '*' matches any run of characters (none included);
// every other character matches only itself, so "main" matches only "main".
class WindowPattern {
public:
    explicit WindowPattern(std::string_view glob);

    bool matches(std::string_view label) const;
    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::vector<std::string> pieces_;  // the literal text between the '*'s
};

// One command of one group. Ordered by group, then command, comparing bytes.
struct CommandKey {
    std::string group;
    std::string command;

    auto operator<=>(const CommandKey&) const = default;
    std::string name() const { return group + "|" + command; }
};

// A grant of one command to the pages of the windows matching `windows`, for
// content of the given origin. A window holds one web view, labelled as the
// window, so `webviews` patterns are matched against the window label too.
struct CommandGrant {
    ExecutionContext context = ExecutionContext::local;
    std::vector<WindowPattern> windows;
    std::vector<WindowPattern> webviews;
};

using CommandTable = std::map<CommandKey, std::vector<CommandGrant>>;

// A permission, or a permission set, of the manifest of `group`.
struct PermissionRef {
    std::string group;
    std::string identifier;

    auto operator<=>(const PermissionRef&) const = default;
};

struct Permission {
    std::vector<std::string> allow;  // command names of the manifest's group
    std::vector<std::string> deny;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<PermissionRef> members;  // permissions or other sets
};

// The permission data of one command group: an allow and a deny permission
// per command ("allow-<command>", "deny-<command>", '_' written as '-') and a
// default set.
struct PermissionManifest {
    PermissionSet default_set;
    std::map<std::string, Permission> permissions;  // by identifier
};

struct PermissionTable {
    std::map<std::string, PermissionManifest> manifests;  // by group
    CommandTable allowed;
    CommandTable denied;
    // The application's own commands have no permissions: check_command never
    // looks them up.
    bool has_app_manifest = false;
};

// Builds the compiled-in table: the manifests of the core groups and the
// plugins, and the one capability of window "main" for local content
// expanded into the allowed-command table.
PermissionTable generate_permission_table();

struct CommandRefusal {
    std::string message;
};

// Decides whether a page may invoke `command` ("group|command", or an
// application command's plain name) from window `window` with content from
// `content`. Empty when the call may run, else the refusal, whose message is
//   "command <command> not allowed: not granted to window `<window>`"
//   "command <command> not allowed: not granted to remote content of window `<window>`"
//   "command <command> not allowed: denied to window `<window>`"
// Application commands bypass the table but, like every other command, are
// refused to content that is not the application's own.
std::optional<CommandRefusal> check_command(const PermissionTable& table, std::string_view command,
                                            std::string_view window, ExecutionContext content);

}  // namespace dedu
