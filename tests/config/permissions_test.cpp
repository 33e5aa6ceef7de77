/*
 * Checks the generated permission table from four sides: the per-group manifests (commands, allow
 * and deny permissions, default sets), the allowed map that grants commands to local content of
 * window "main", the verdicts of check_command, and WindowPattern's wildcard matching. The shared
 * table is built lazily by table() and read by every test. Only DeniedTableIsConsultedFirst builds
 * its own copy, because it adds deny entries. refusal() reduces check_command's optional result to
 * its message text, so each test compares either a string or nullopt.
 */
#include "config/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace dedu {
namespace {

// Built on the first call as a function-local static, which C++ initializes once even with
// concurrent callers. Later calls return the same object by reference, so tests must treat it as
// read-only.
const PermissionTable& table() {
    static const PermissionTable t = generate_permission_table();
    return t;
}

// The commands a manifest's permissions name.
std::set<std::string> commands_of(const PermissionManifest& m) {
    // Gathers commands from both allow and deny lists. A set makes a command named by several
    // permissions count once, and it iterates in sorted order.
    std::set<std::string> out;
    for (const auto& [id, p] : m.permissions) {
        out.insert(p.allow.begin(), p.allow.end());
        out.insert(p.deny.begin(), p.deny.end());
    }
    return out;
}

// Gives the spelling used inside permission identifiers. Only underscores change, so "get_all"
// becomes "get-all".
std::string dashed(std::string s) {
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

// The defaults model a request from local content of window "main". Returns nullopt when
// check_command found nothing to refuse, and otherwise the refusal's message.
std::optional<std::string> refusal(std::string_view command, std::string_view window = "main",
                                   ExecutionContext content = ExecutionContext::local) {
    auto r = check_command(table(), command, window, content);
    if (!r) return std::nullopt;
    return r->message;
}

// Commands handled by the application itself. Later tests check that none of them is a key of the
// allowed map, and that check_command lets them through from local content of any window.
const std::string_view app_commands[] = {
    "show_main", "set_autostart", "get_app_status", "get_autostart_enabled", "check_for_updates", "install_update"};

// Columns per row: distinct commands, permissions and default-set size. Permissions are twice the
// commands, except dialog, whose 3 commands give 6 plus 4 for the ask and confirm aliases, making
// 10. Core's default set is not counted here; DefaultSets checks it.
TEST(PermissionManifests, CommandAndPermissionCountsPerGroup) {
    struct Row {
        std::string group;
        std::size_t commands, permissions, in_default;
    } rows[] = {
        {"app", 15, 30, 8},           {"autostart", 3, 6, 3}, {"core", 0, 0, 0},      {"deep-link", 4, 8, 1},
        {"dialog", 3, 10, 3},         {"event", 4, 8, 4},     {"image", 5, 10, 5},    {"menu", 22, 44, 22},
        {"notification", 16, 32, 16}, {"path", 8, 16, 8},     {"resources", 1, 2, 1}, {"store", 14, 28, 14},
        {"tray", 12, 24, 12},         {"updater", 4, 8, 4},   {"webview", 18, 36, 4}, {"window", 78, 156, 28},
    };
    std::vector<std::string> groups;
    std::size_t permissions = 0;
    // The rows are listed in the map's iteration order, so the vector comparison below also checks
    // that order.
    for (const auto& [group, manifest] : table().manifests) {
        groups.push_back(group);
        permissions += manifest.permissions.size();
    }
    std::vector<std::string> want_groups;
    for (const Row& r : rows) want_groups.push_back(r.group);
    EXPECT_EQ(groups, want_groups);  // byte order: "deep-link" before "dialog"
    // The permissions column sums to 418: 30+6+0+8+10+8+10+44+32+16+2+28+24+8+36+156.
    EXPECT_EQ(permissions, 418u);

    for (const Row& r : rows) {
        SCOPED_TRACE(r.group);
        const PermissionManifest& m = table().manifests.at(r.group);
        EXPECT_EQ(commands_of(m).size(), r.commands);
        EXPECT_EQ(m.permissions.size(), r.permissions);
        // Core's default set holds 9 references to other groups' "default" sets, which DefaultSets
        // checks by value. The 0 in its row therefore describes no members.
        if (r.group != "core") {
            EXPECT_EQ(m.default_set.members.size(), r.in_default);
        }
    }
}

// Rebuilds the expected permission map from the commands. Each command gets exactly an
// allow-<dashed> permission that allows only it and a deny-<dashed> permission that denies only
// it. Dialog also gets ask and confirm aliases, which act on "message" and are not commands
// themselves.
TEST(PermissionManifests, AllowAndDenyPermissionPerCommandAndNothingElse) {
    for (const auto& [group, m] : table().manifests) {
        SCOPED_TRACE(group);
        std::map<std::string, Permission> want;
        for (const std::string& c : commands_of(m)) {
            // Permission is default-constructed by operator[], so the allow entry keeps an empty
            // deny list, and the deny entry keeps an empty allow list.
            want["allow-" + dashed(c)].allow = {c};
            want["deny-" + dashed(c)].deny = {c};
        }
        if (group == "dialog") {
            for (std::string alias : {"ask", "confirm"}) {
                EXPECT_FALSE(commands_of(m).contains(alias));
                want["allow-" + alias].allow = {"message"};
                want["deny-" + alias].deny = {"message"};
            }
        }
        // Equal sizes plus every wanted identifier present means the manifest has no extra
        // permission. ASSERT ends this test at the first mismatching group.
        ASSERT_EQ(m.permissions.size(), want.size());
        for (const auto& [id, p] : want) {
            SCOPED_TRACE(id);
            ASSERT_TRUE(m.permissions.contains(id));
            EXPECT_EQ(m.permissions.at(id).allow, p.allow);
            EXPECT_EQ(m.permissions.at(id).deny, p.deny);
        }
    }
}

// Every manifest's default set is named "default" with an empty description. Outside core, each
// member refers to its own group, names an existing permission, and that permission denies
// nothing.
TEST(PermissionManifests, DefaultSets) {
    for (const auto& [group, m] : table().manifests) {
        SCOPED_TRACE(group);
        EXPECT_EQ(m.default_set.identifier, "default");
        EXPECT_EQ(m.default_set.description, "");
        // Core's members point into other groups, so the per-member checks would fail; they are
        // compared as a whole below instead.
        if (group == "core") continue;
        for (const PermissionRef& member : m.default_set.members) {
            SCOPED_TRACE(member.identifier);
            EXPECT_EQ(member.group, group);
            ASSERT_TRUE(m.permissions.contains(member.identifier));
            EXPECT_TRUE(m.permissions.at(member.identifier).deny.empty());
        }
    }
    std::vector<PermissionRef> core_members;
    // Order matters, because the vectors are compared element by element.
    for (std::string g : {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"})
        core_members.push_back({g, "default"});
    EXPECT_EQ(table().manifests.at("core").default_set.members, core_members);
    // Deep-link's default set lists allow-get-current, yet deep-link has no entry in the allowed
    // map and deep-link|get_current is refused. Being in a manifest's default set is therefore not
    // enough to appear in allowed.
    EXPECT_EQ(table().manifests.at("deep-link").default_set.members,
              (std::vector<PermissionRef>{{"deep-link", "allow-get-current"}}));
}

// Every key of allowed carries exactly one grant: local context, the single window pattern "main",
// and no webview patterns. The per-group counts sum to 132, and they match the default-set sizes
// of the previous test except deep-link, which is absent here along with core.
TEST(AllowedCommands, CountsPerGroupAndOneLocalGrantForMainEach) {
    const std::map<std::string, std::size_t> want = {
        {"app", 8},   {"autostart", 3},     {"dialog", 3},  {"event", 4},     {"image", 5},
        {"menu", 22}, {"notification", 16}, {"path", 8},    {"resources", 1}, {"store", 14},
        {"tray", 12}, {"updater", 4},       {"webview", 4}, {"window", 28},
    };
    std::map<std::string, std::size_t> got;
    for (const auto& [key, grants] : table().allowed) {
        SCOPED_TRACE(key.name());
        ++got[key.group];
        ASSERT_EQ(grants.size(), 1u);
        EXPECT_EQ(grants[0].context, ExecutionContext::local);
        ASSERT_EQ(grants[0].windows.size(), 1u);
        EXPECT_EQ(grants[0].windows[0].text(), "main");
        EXPECT_TRUE(grants[0].webviews.empty());
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(table().allowed.size(), 132u);
    // Nothing is denied in the generated table, so every refusal for table commands comes from a
    // missing grant, which is why later messages read "not granted".
    EXPECT_TRUE(table().denied.empty());
    EXPECT_FALSE(table().has_app_manifest);
}

// Ties allowed back to the manifests. The key's group exists, allow-<dashed command> allows
// exactly that one command, and that permission is a member of the group's default set. No
// application command may appear as a key.
TEST(AllowedCommands, EachKeyIsAnAllowPermissionOfItsManifestsDefaultSet) {
    for (const auto& [key, grants] : table().allowed) {
        SCOPED_TRACE(key.name());
        ASSERT_TRUE(table().manifests.contains(key.group));
        const PermissionManifest& m = table().manifests.at(key.group);
        const std::string id = "allow-" + dashed(key.command);
        ASSERT_TRUE(m.permissions.contains(id));
        EXPECT_EQ(m.permissions.at(id).allow, std::vector<std::string>{key.command});
        // PermissionRef is compared by ==, so both the group and the identifier must match.
        EXPECT_NE(std::ranges::find(m.default_set.members, PermissionRef{key.group, id}), m.default_set.members.end());
    }
    for (std::string_view name : app_commands) {
        for (const auto& [key, grants] : table().allowed) EXPECT_NE(key.command, name);
    }
}

// Names have the form "group|command". Commands outside the defaults are refused, and so are
// malformed names: an empty half, a third part, a different case, an unknown group. All of them
// get the same not-granted message rather than a parse error. dialog|ask is refused because ask is
// only a permission alias.
TEST(CheckCommand, GrantsAndRefusalsFromWindowMain) {
    struct Row {
        std::string command;
        bool allowed;
    } rows[] = {
        {"window|is_visible", true},
        {"window|is_focused", true},
        {"window|inner_size", true},
        {"window|available_monitors", true},
        {"window|get_all", true},
        {"window|internal_toggle_maximize", true},
        {"window|show", false},
        {"window|hide", false},
        {"window|create", false},
        {"window|close", false},
        {"window|toggle_maximize", false},
        {"window|unminimize", false},
        {"window|start_dragging", false},
        {"window|request_user_attention", false},
        {"webview|get_all", true},
        {"webview|position", true},
        {"webview|internal_toggle_devtools", true},
        {"webview|create", false},
        {"webview|show", false},
        {"webview|close", false},
        {"app|version", true},
        {"app|register_listener", true},
        {"app|show", false},
        {"app|default_window_icon", false},
        {"app|list_data_stores", false},
        {"deep-link|get_current", false},
        {"deep-link|register", false},
        {"dialog|message", true},
        {"dialog|open", true},
        {"dialog|ask", false},
        {"dialog|confirm", false},
        {"autostart|enable", true},
        {"event|emit_to", true},
        {"image|rgba", true},
        {"menu|popup", true},
        {"notification|show", true},
        {"path|resolve_directory", true},
        {"resources|close", true},
        {"store|save", true},
        {"tray|set_tooltip", true},
        {"updater|download_and_install", true},
        {"window|", false},
        {"|is_visible", false},
        {"window|is_visible|x", false},
        {"Window|is_visible", false},
        {"window|IS_VISIBLE", false},
        {"nothing|close", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.command);
        if (r.allowed)
            EXPECT_EQ(refusal(r.command), std::nullopt);
        else
            EXPECT_EQ(refusal(r.command), "command " + r.command + " not allowed: not granted to window `main`");
    }
}

// Each set_ command that the app, webview and window manifests name is refused from main, while
// each is_ command of window is granted.
TEST(CheckCommand, SettersOfWindowsWebViewsAndTheAppAreRefused) {
    for (std::string group : {"app", "webview", "window"}) {
        for (const std::string& c : commands_of(table().manifests.at(group))) {
            if (!c.starts_with("set_")) continue;
            SCOPED_TRACE(group + "|" + c);
            EXPECT_NE(refusal(group + "|" + c), std::nullopt);
        }
    }
    for (const std::string& c : commands_of(table().manifests.at("window"))) {
        if (c.starts_with("is_")) {
            EXPECT_EQ(refusal("window|" + c), std::nullopt) << c;
        }
    }
}

// Each allowed key is granted to local main. Near-miss labels such as "main2", "Main", "mai", and
// the empty label are refused, so matching is exact and case-sensitive. Remote content of main is
// refused with a message that names remote content.
TEST(CheckCommand, OtherWindowsAndRemoteContentGetNoTableCommand) {
    for (const auto& [key, grants] : table().allowed) {
        const std::string name = key.name();
        SCOPED_TRACE(name);
        EXPECT_EQ(refusal(name), std::nullopt);
        for (std::string_view window : {"main2", "Main", "mai", "", "settings"})
            EXPECT_EQ(refusal(name, window),
                      "command " + name + " not allowed: not granted to window `" + std::string(window) + "`");
        EXPECT_EQ(refusal(name, "main", ExecutionContext::remote),
                  "command " + name + " not allowed: not granted to remote content of window `main`");
    }
}

// Application commands pass for local content of any window, even "other", which holds no grant.
// Remote content is refused with the same remote-content message that table commands get.
TEST(CheckCommand, ApplicationCommandsBypassTheTableForLocalContentOnly) {
    for (std::string_view name : app_commands) {
        SCOPED_TRACE(name);
        EXPECT_EQ(refusal(name), std::nullopt);
        EXPECT_EQ(refusal(name, "other"), std::nullopt);
        EXPECT_EQ(refusal(name, "main", ExecutionContext::remote),
                  "command " + std::string(name) + " not allowed: not granted to remote content of window `main`");
    }
    // Not looked up at all: an unknown plain name is for the application's handler to reject.
    EXPECT_EQ(refusal("no_such_command"), std::nullopt);
}

// Uses a private copy of the table. The first deny entry's window pattern "other" does not match
// main, so the grant still decides. The second entry lists no window, only the webview pattern
// "ma*", and it refuses main. The one label passed to check_command is therefore also matched
// against webview patterns.
TEST(CheckCommand, DeniedTableIsConsultedFirst) {
    PermissionTable t = generate_permission_table();
    const CommandKey key{"window", "is_visible"};
    t.denied[key].push_back({ExecutionContext::local, {WindowPattern("other")}, {}});
    EXPECT_EQ(check_command(t, "window|is_visible", "main", ExecutionContext::local), std::nullopt);

    t.denied[key].push_back({ExecutionContext::local, {}, {WindowPattern("ma*")}});
    auto r = check_command(t, "window|is_visible", "main", ExecutionContext::local);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, "command window|is_visible not allowed: denied to window `main`");
    // Deny entries belong to one key, so is_focused stays granted.
    EXPECT_EQ(check_command(t, "window|is_focused", "main", ExecutionContext::local), std::nullopt);
}

// An exact pattern matches case-sensitively, and '*' matches any run, including an empty one. A
// pattern's fixed parts may not overlap in the label: "ab*ba" needs at least 4 characters, so
// "aba" fails, and "a*a" rejects "a". "a*b*c" rejects "acb" because the label must end in c.
// text() returns the pattern unchanged.
TEST(WindowPattern, MatchesLabels) {
    struct Row {
        std::string pattern, label;
        bool match;
    } rows[] = {
        {"main", "main", true},     {"main", "main2", false},
        {"main", "mai", false},     {"main", "", false},
        {"main", "Main", false},    {"", "", true},
        {"", "x", false},           {"*", "", true},
        {"*", "any label", true},   {"**", "x", true},
        {"main-*", "main-", true},  {"main-*", "main-2", true},
        {"main-*", "main", false},  {"*-view", "a-view", true},
        {"*-view", "a-vie", false}, {"a*b*c", "abc", true},
        {"a*b*c", "aXbYc", true},   {"a*b*c", "acb", false},
        {"a*b*c", "abcb", false},   {"ab*ba", "aba", false},
        {"ab*ba", "abba", true},    {"a*a", "a", false},
        {"a*a", "aa", true},        {"*ab*", "xaby", true},
        {"a*bc*bc", "abcbc", true}, {"a*bc*bc", "abcb", false},
        {"主*", "主窗口", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pattern + " ~ " + r.label);
        WindowPattern p(r.pattern);
        EXPECT_EQ(p.text(), r.pattern);
        EXPECT_EQ(p.matches(r.label), r.match);
    }
}

}  // namespace
}  // namespace dedu
