/*
 * Builds the command permission table and decides whether a command may run. Each command group
 * becomes a manifest with an allow- and a deny- permission per command and a default set made of
 * its default commands' allow- permissions; the "core" manifest's default set names every core
 * group's default set. grant expands set references into permissions and records a CommandGrant,
 * made of a window pattern and an execution context, under each (group, command) key.
 * check_command splits "group|command" and consults denials first, then grants.
 */
#include "config/permissions.hpp"

#include <algorithm>
#include <span>

#include "base/format.hpp"

namespace dedu {

// Splits the glob at each '*': "main" gives one piece, "a*b" gives "a" and "b", and "*" gives two
// empty pieces. At the last piece, npos - start takes the rest of the text.
WindowPattern::WindowPattern(std::string_view glob) : text_(glob) {
    std::size_t start = 0;
    for (;;) {
        std::size_t star = glob.find('*', start);
        pieces_.emplace_back(glob.substr(start, star - start));
        if (star == std::string_view::npos) break;
        start = star + 1;
    }
}

// A single piece means the glob had no '*', so the label must equal it.
bool WindowPattern::matches(std::string_view label) const {
    if (pieces_.size() == 1) return label == pieces_.front();
    const std::string& first = pieces_.front();
    const std::string& last = pieces_.back();
    // The length test keeps the two end pieces from overlapping, so "ab*ba" does not match "aba".
    if (label.size() < first.size() + last.size() || !label.starts_with(first) || !label.ends_with(last)) return false;
    // The middle pieces in order, each at its leftmost place, between the two ends.
    std::string_view rest = label.substr(first.size(), label.size() - first.size() - last.size());
    // Example: "a*b*c" against "axbyc" leaves rest "xby", where "b" is found and the label
    // matches; against "axyc" the rest "xy" lacks "b".
    for (std::size_t i = 1; i + 1 < pieces_.size(); ++i) {
        std::size_t at = rest.find(pieces_[i]);
        if (at == std::string_view::npos) return false;
        rest.remove_prefix(at + pieces_[i].size());
    }
    return true;
}

namespace {

using Names = std::span<const std::string_view>;

// The commands of a group: those in its default set, then the others.
struct Group {
    std::string_view key;
    Names in_default;
    Names others;
};

// clang-format off
constexpr std::string_view app_default[] = {
    "name", "version", "identifier", "bundle_type", "framework_version", "supports_multiple_windows",
    "register_listener", "remove_listener",
};
constexpr std::string_view app_others[] = {
    "hide", "show", "default_window_icon", "list_data_stores", "remove_data_store", "set_theme",
    "set_dock_visibility",
};
constexpr std::string_view event_default[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view image_default[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view menu_default[] = {
    "new", "create_default", "items", "get", "append", "prepend", "insert", "remove", "remove_at",
    "text", "set_text", "set_icon", "accelerator", "set_accelerator", "is_enabled", "set_enabled",
    "is_checked", "set_checked", "popup", "set_as_app_menu", "set_as_window_menu", "set_as_help_menu",
};
constexpr std::string_view path_default[] = {
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
};
constexpr std::string_view resources_default[] = {"close"};
constexpr std::string_view tray_default[] = {
    "new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu", "set_tooltip",
    "set_title", "set_visible", "set_menu_on_left_click", "set_show_menu_on_left_click", "set_temp_dir_path",
};
constexpr std::string_view webview_default[] = {"get_all", "position", "size", "internal_toggle_devtools"};
constexpr std::string_view webview_others[] = {
    "create", "create_window", "close", "show", "hide", "set_size", "set_position", "set_focus",
    "set_zoom", "set_background_color", "set_auto_resize", "reparent", "clear_browsing_data", "print",
};
constexpr std::string_view window_default[] = {
    "is_visible", "is_focused", "is_maximized", "is_minimized", "is_fullscreen", "is_decorated",
    "is_resizable", "is_closable", "is_maximizable", "is_minimizable", "is_enabled", "is_always_on_top",
    "inner_position", "outer_position", "inner_size", "outer_size",
    "current_monitor", "primary_monitor", "available_monitors", "monitor_from_point",
    "cursor_position", "scale_factor", "theme", "title", "activity_name", "scene_identifier",
    "get_all", "internal_toggle_maximize",
};
constexpr std::string_view window_others[] = {
    "create", "show", "hide", "close", "destroy", "center", "minimize", "unminimize", "maximize",
    "unmaximize", "toggle_maximize", "start_dragging", "start_resize_dragging", "request_user_attention",
    "set_title", "set_size", "set_min_size", "set_max_size", "set_size_constraints", "set_position",
    "set_resizable", "set_maximizable", "set_minimizable", "set_closable", "set_decorations",
    "set_shadow", "set_always_on_top", "set_always_on_bottom", "set_visible_on_all_workspaces",
    "set_content_protected", "set_fullscreen", "set_simple_fullscreen", "set_focus", "set_focusable",
    "set_enabled", "set_icon", "set_skip_taskbar", "set_cursor_grab", "set_cursor_visible",
    "set_cursor_icon", "set_cursor_position", "set_ignore_cursor_events", "set_progress_bar",
    "set_badge_count", "set_badge_label", "set_overlay_icon", "set_title_bar_style", "set_theme",
    "set_effects", "set_background_color",
};
constexpr std::string_view autostart_default[] = {"enable", "disable", "is_enabled"};
constexpr std::string_view deep_link_default[] = {"get_current"};
constexpr std::string_view deep_link_others[] = {"register", "unregister", "is_registered"};
constexpr std::string_view dialog_default[] = {"message", "open", "save"};
constexpr std::string_view notification_default[] = {
    "show", "batch", "cancel", "cancel_all", "get_active", "remove_active", "get_pending",
    "create_channel", "delete_channel", "list_channels", "register_action_types", "register_listener",
    "remove_listener", "is_permission_granted", "request_permission", "permission_state",
};
constexpr std::string_view store_default[] = {
    "load", "get_store", "get", "set", "has", "delete", "clear", "reset", "keys", "values", "entries",
    "length", "reload", "save",
};
constexpr std::string_view updater_default[] = {"check", "download", "install", "download_and_install"};

// The core groups, in the order in which the core's default set names them.
constexpr Group core_groups[] = {
    {"path", path_default, {}},         {"event", event_default, {}},
    {"window", window_default, window_others}, {"webview", webview_default, webview_others},
    {"app", app_default, app_others},   {"image", image_default, {}},
    {"resources", resources_default, {}}, {"menu", menu_default, {}},
    {"tray", tray_default, {}},
};
constexpr Group plugin_groups[] = {
    {"autostart", autostart_default, {}},
    {"deep-link", deep_link_default, deep_link_others},
    {"dialog", dialog_default, {}},
    {"notification", notification_default, {}},
    {"store", store_default, {}},
    {"updater", updater_default, {}},
};
// clang-format on
constexpr std::string_view core_group = "core";
// Every manifest names its default set by this identifier, which is how expand tells a set
// reference from a single permission.
constexpr std::string_view default_set = "default";
// Names the dialog manifest grants as permissions of the command "message".
constexpr std::string_view message_aliases[] = {"ask", "confirm"};

// Granted to window "main" for local content; nothing of the deep-link plugin.
constexpr std::string_view main_window = "main";
// "core" reaches each core group's default set through the core manifest, so only default commands
// are granted; commands listed only among the others, such as window "close", are not.
constexpr std::string_view main_grants[] = {core_group, "autostart", "dialog", "notification", "store", "updater"};

// Example: ("allow", "is_visible") gives "allow-is-visible"; any underscore in the verb becomes a
// dash too.
std::string permission_id(std::string_view verb, std::string_view command) {
    std::string id(verb);
    id += '-';
    id += command;
    std::replace(id.begin(), id.end(), '_', '-');
    return id;
}

// Registers two permissions named after `permission` that both cover `command`, so the alias "ask"
// yields "allow-ask" and "deny-ask" for command "message". A repeated call appends to the existing
// permission's list.
void add_command(PermissionManifest& manifest, std::string_view permission, std::string_view command) {
    manifest.permissions[permission_id("allow", permission)].allow.emplace_back(command);
    manifest.permissions[permission_id("deny", permission)].deny.emplace_back(command);
}

// Every command, default or other, gets its own allow- and deny- permissions, but only the allow-
// permissions of in_default commands join the default set.
PermissionManifest manifest_of(const Group& group) {
    PermissionManifest manifest;
    manifest.default_set.identifier = default_set;
    for (Names names : {group.in_default, group.others}) {
        for (std::string_view command : names) add_command(manifest, command, command);
    }
    for (std::string_view command : group.in_default)
        manifest.default_set.members.push_back({std::string(group.key), permission_id("allow", command)});
    return manifest;
}

// Collects the permissions that `ref` names, expanding sets into their members.
void expand(const PermissionTable& table, const PermissionRef& ref,
            std::vector<std::pair<std::string, const Permission*>>& out) {
    // at() throws std::out_of_range for a group or permission missing from the table. A reference
    // to a default set recurses into its members, which for "core" are further default sets.
    const PermissionManifest& manifest = table.manifests.at(ref.group);
    if (ref.identifier == manifest.default_set.identifier) {
        for (const PermissionRef& member : manifest.default_set.members) expand(table, member, out);
        return;
    }
    out.emplace_back(ref.group, &manifest.permissions.at(ref.identifier));
}

void grant(PermissionTable& table, std::span<const std::string_view> groups, std::string_view window,
           ExecutionContext context) {
    // The grant lists the window as its only window pattern and has no webview patterns; one copy
    // goes under every command the groups reach.
    CommandGrant g{context, {WindowPattern(window)}, {}};
    std::vector<std::pair<std::string, const Permission*>> permissions;
    for (std::string_view group : groups) expand(table, {std::string(group), std::string(default_set)}, permissions);
    for (const auto& [group, permission] : permissions) {
        // Keys keep the command's own spelling with underscores, as check_command receives it, not
        // the dashed permission id.
        for (const std::string& command : permission->allow) table.allowed[{group, command}].push_back(g);
        for (const std::string& command : permission->deny) table.denied[{group, command}].push_back(g);
    }
}

bool covers(const CommandGrant& grant, std::string_view window, ExecutionContext content) {
    auto match = [&](const WindowPattern& p) { return p.matches(window); };
    // Both the context and some pattern must match, so a local grant never covers remote content.
    return grant.context == content &&
           (std::ranges::any_of(grant.windows, match) || std::ranges::any_of(grant.webviews, match));
}

bool covered(const CommandTable& table, const CommandKey& key, std::string_view window, ExecutionContext content) {
    auto it = table.find(key);
    return it != table.end() &&
           std::ranges::any_of(it->second, [&](const CommandGrant& g) { return covers(g, window, content); });
}

// The wording depends on the context: for remote content the text says "remote content of window".
CommandRefusal not_granted(std::string_view command, std::string_view window, ExecutionContext content) {
    if (content == ExecutionContext::local)
        return {text::fill("command {} not allowed: not granted to window `{}`", command, window)};
    return {text::fill("command {} not allowed: not granted to remote content of window `{}`", command, window)};
}

}  // namespace

PermissionTable generate_permission_table() {
    PermissionTable table;
    // The core manifest holds no permissions of its own, only a default set pointing at each core
    // group's default set.
    PermissionManifest& core = table.manifests[std::string(core_group)];
    core.default_set.identifier = default_set;
    for (const Group& group : core_groups) {
        table.manifests.emplace(group.key, manifest_of(group));
        core.default_set.members.push_back({std::string(group.key), std::string(default_set)});
    }
    for (const Group& group : plugin_groups) table.manifests.emplace(group.key, manifest_of(group));
    // The aliases are added after the dialog manifest exists, so "allow-ask" and "allow-confirm"
    // allow "message" without joining the default set.
    PermissionManifest& dialog = table.manifests.at("dialog");
    for (std::string_view alias : message_aliases) add_command(dialog, alias, "message");

    // Granting comes last so that every manifest the expansion looks up is already in the table.
    grant(table, main_grants, main_window, ExecutionContext::local);
    return table;
}

std::optional<CommandRefusal> check_command(const PermissionTable& table, std::string_view command,
                                            std::string_view window, ExecutionContext content) {
    // Only the first '|' splits, so "a|b|c" looks up group "a" and command "b|c".
    std::size_t bar = command.find('|');
    if (bar == std::string_view::npos) {
        // The application's own command: not looked up, for its own content only.
        if (content == ExecutionContext::local) return std::nullopt;
        return not_granted(command, window, content);
    }
    CommandKey key{std::string(command.substr(0, bar)), std::string(command.substr(bar + 1))};
    // A matching denial wins over any allowance.
    if (covered(table.denied, key, window, content))
        return CommandRefusal{text::fill("command {} not allowed: denied to window `{}`", command, window)};
    // Example: "window|is_visible" from window "main" with own content is in the window group's
    // default set and runs. "window|close" is only among the others, so it is refused as not
    // granted. In the table generate_permission_table builds, every grant is local, so any grouped
    // command from remote content is refused.
    if (covered(table.allowed, key, window, content)) return std::nullopt;
    return not_granted(command, window, content);
}

}  // namespace dedu
