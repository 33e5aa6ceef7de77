/*
 * Table-driven checks of the desktop layer's pure rules, called directly with no app running. They
 * cover merging script hashes into a Content-Security-Policy, placing the policy's meta element in
 * a page, and picking start URLs of the app's own schemes out of command-line arguments. They also
 * cover encoding and decoding the message a later start hands to the running instance, the error
 * texts for command arguments, and a responder that answers only once. Each table runs its rows
 * under SCOPED_TRACE, so a failure names its row.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/app.hpp"
#include "desktop/rules.hpp"

namespace dedu::desktop {
namespace {

// The rows fix the merge rules. script-src is matched without regard to case and not by prefix, so
// script-src-elem is left alone. When only default-src exists, a script-src is appended with
// default-src's sources copied ahead of the hashes. A hash already listed is not added again, and
// empty directives and the blanks around directives are dropped. With no hashes, or with neither
// directive present, the policy comes back unchanged.
TEST(PagePolicy, ScriptHashesJoinTheScriptDirective) {
    // Hashes are passed already single-quoted, exactly as they appear in the policy.
    const std::vector<std::string> hashes = {"'sha256-AAA='", "'sha256-BBB='"};
    struct Row {
        const char* name;
        const char* policy;
        std::vector<std::string> hashes;
        const char* expected;
    } rows[] = {
        {"script-src present", "default-src 'self'; script-src 'self'; img-src 'self' data:", hashes,
         "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; img-src 'self' data:"},
        {"directive name in other case", "Script-Src 'self'", hashes, "Script-Src 'self' 'sha256-AAA=' 'sha256-BBB='"},
        {"only default-src: its sources are copied", "default-src 'self' data:", hashes,
         "default-src 'self' data:; script-src 'self' data: 'sha256-AAA=' 'sha256-BBB='"},
        {"a hash already there is not repeated", "script-src 'self' 'sha256-AAA='", hashes,
         "script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
        {"neither: unchanged", "img-src 'self'", hashes, "img-src 'self'"},
        {"no hashes: unchanged", "script-src 'self'", {}, "script-src 'self'"},
        {"stray separators",
         " script-src 'self' ;; style-src 'unsafe-inline' ",
         {"'sha256-C='"},
         "script-src 'self' 'sha256-C='; style-src 'unsafe-inline'"},
        {"script-src-elem is another directive",
         "script-src-elem 'self'; default-src 'self'",
         {"'sha256-C='"},
         "script-src-elem 'self'; default-src 'self'; script-src 'self' 'sha256-C='"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(policy_with_script_hashes(row.policy, row.hashes), row.expected);
    }
}

// The meta element goes right after the head start tag, ahead of any other head content. That tag
// is found in any case and with attributes, is not confused with header, and is skipped inside a
// comment. Without a head element, one is created after the html start tag, else after the
// doctype, else at the very start of a fragment.
TEST(PagePolicy, MetaElementComesFirstInTheHead) {
    // The policy text is escaped for the attribute: double quotes, ampersand and angle brackets
    // become entities, while single quotes stay as they are.
    const std::string meta =
        R"(<meta http-equiv="Content-Security-Policy" content="script-src 'self' &quot;x&quot; &amp;&lt;&gt;">)";
    struct Row {
        const char* name;
        const char* html;
        std::string expected;
    } rows[] = {
        {"plain head", "<!doctype html><html><head><meta charset=\"utf-8\"></head></html>",
         "<!doctype html><html><head>" + meta + "<meta charset=\"utf-8\"></head></html>"},
        {"head with attributes, upper case", "<HTML><HEAD lang=x>\n<title>t</title></HEAD>",
         "<HTML><HEAD lang=x>" + meta + "\n<title>t</title></HEAD>"},
        {"header is not head", "<html><body><header>h</header></body></html>",
         "<html><head>" + meta + "</head><body><header>h</header></body></html>"},
        {"head inside a comment is skipped", "<!-- <head> --><html><head></head></html>",
         "<!-- <head> --><html><head>" + meta + "</head></html>"},
        {"no html element, doctype kept first", "<!DOCTYPE html><p>x", "<!DOCTYPE html><head>" + meta + "</head><p>x"},
        {"bare fragment", "<p>x</p>", "<head>" + meta + "</head><p>x</p>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(insert_policy_meta(row.html, "script-src 'self' \"x\" &<>"), row.expected);
    }
}

// scheme_url accepts an argument only when its parsed scheme equals one in the list. The scheme is
// lowered while the rest keeps its case. Surrounding blanks and controls are removed, as are inner
// tabs and line breaks, and non-ASCII characters and inner spaces are percent-encoded. A longer
// scheme sharing the prefix, a path containing a colon, an option or an empty string gives
// nullopt.
TEST(StartUrls, ArgumentsOfOurSchemesAfterParsing) {
    const std::vector<std::string> schemes = {"qvhelper"};
    struct Row {
        const char* name;
        const char* arg;
        std::optional<std::string> expected;
    } rows[] = {
        {"the open link", "qvhelper://open", "qvhelper://open"},
        {"trailing slash kept", "qvhelper://open/", "qvhelper://open/"},
        {"query kept", "qvhelper://open?x=1", "qvhelper://open?x=1"},
        {"scheme in upper case is lowered", "QVHELPER://open", "qvhelper://open"},
        {"the rest keeps its case", "qvhelper://OPEN", "qvhelper://OPEN"},
        {"surrounding blanks and controls dropped", " \t qvhelper://open\n", "qvhelper://open"},
        {"tab and line break inside dropped", "qvhel\tper://op\nen", "qvhelper://open"},
        {"non-ASCII percent-encoded", "qvhelper://open/设置", "qvhelper://open/%E8%AE%BE%E7%BD%AE"},
        {"inner space percent-encoded", "qvhelper://open/a b", "qvhelper://open/a%20b"},
        {"other scheme", "https://example.com/", std::nullopt},
        {"scheme prefix only", "qvhelperx://open", std::nullopt},
        {"no scheme", "open", std::nullopt},
        {"path argument", "/usr/bin/qvhelper:open", std::nullopt},
        {"option", "--qvhelper://open", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(scheme_url(row.arg, schemes), row.expected);
    }
}

// Non-ASCII text and embedded quotes in both the arguments and the working folder survive the
// round trip.
TEST(InstanceMessage, RoundTripAndRefusals) {
    InstanceMessage m{{"/usr/bin/ve-reraraded", "qvhelper://open", "名字 with \"quotes\""}, "/home/u/工作"};
    const std::string text = encode_instance_message(m);
    auto back = decode_instance_message(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->args, m.args);
    EXPECT_EQ(back->cwd, m.cwd);

    // Each of these is refused: empty text, a non-object, a missing cwd, a non-string argument,
    // args that is not an array, a null cwd, and truncated JSON.
    for (const char* bad : {"", "[]", "{\"args\":[]}", "{\"args\":[1],\"cwd\":\"/\"}", "{\"args\":\"a\",\"cwd\":\"/\"}",
                            "{\"args\":[],\"cwd\":null}", "{\"args\":[],\"cwd\":\"/\""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decode_instance_message(bad));
    }
    // A text one byte over MAX_INSTANCE_MESSAGE is refused.
    EXPECT_FALSE(decode_instance_message(std::string(MAX_INSTANCE_MESSAGE + 1, ' ')));
}

// An argument of MAX_INSTANCE_MESSAGE bytes cannot fit together with the JSON around it, so the
// encoder leaves it out and keeps the shorter ones before it. The result still stays within the
// limit and decodes.
TEST(InstanceMessage, ArgumentsThatDoNotFitAreLeftOutLastFirst) {
    InstanceMessage m{{"prog", "small", std::string(MAX_INSTANCE_MESSAGE, 'x')}, "/"};
    const std::string text = encode_instance_message(m);
    EXPECT_LE(text.size(), MAX_INSTANCE_MESSAGE);
    auto back = decode_instance_message(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->args, (std::vector<std::string>{"prog", "small"}));
}

// The error from bool_arg is a JSON string naming the key, the command and what was found instead.
// For strings, integers and floats it also gives the value, in quotes for a string and in
// backticks for a number.
TEST(CommandChannel, InvalidArgumentNamesCommandKeyAndValue) {
    struct Row {
        const char* name;
        Json args;
        std::string error;
    } rows[] = {
        {"missing", Json::object(), "invalid argument `enabled` of command `set_autostart`: missing"},
        {"string", Json{{"enabled", "yes"}},
         "invalid argument `enabled` of command `set_autostart`: expected a boolean, found string \"yes\""},
        {"integer", Json{{"enabled", 1}},
         "invalid argument `enabled` of command `set_autostart`: expected a boolean, found integer `1`"},
        {"float", Json{{"enabled", 1.5}},
         "invalid argument `enabled` of command `set_autostart`: expected a boolean, found floating point `1.5`"},
        {"null", Json{{"enabled", nullptr}},
         "invalid argument `enabled` of command `set_autostart`: expected a boolean, found null"},
        {"sequence", Json{{"enabled", Json::array()}},
         "invalid argument `enabled` of command `set_autostart`: expected a boolean, found sequence"},
        {"map", Json{{"enabled", Json::object()}},
         "invalid argument `enabled` of command `set_autostart`: expected a boolean, found map"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The responder discards its answer; only the result of bool_arg is checked.
        CommandCall call{"set_autostart", row.args, "main", App(nullptr), Responder([](bool, Json) {})};
        auto r = call.bool_arg("enabled");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Json(row.error));
    }
    // Extra keys such as "other" are ignored, and a false value is returned as a present false,
    // not an error.
    CommandCall ok{"set_autostart", Json{{"enabled", false}, {"other", 1}}, "main", App(nullptr),
                   Responder([](bool, Json) {})};
    ASSERT_TRUE(ok.bool_arg("enabled"));
    EXPECT_FALSE(*ok.bool_arg("enabled"));
    // The command name appears in the not-found text with its case kept.
    EXPECT_EQ(command_not_found_error("Get_App_Status"), "command `Get_App_Status` not found");
}

// Eight threads each hold a copy of one responder and race to resolve or reject it. The copies
// share a single answered state, so the callback runs exactly once, and a later resolve on the
// original does nothing.
TEST(CommandChannel, ResponderAnswersOnceAcrossThreads) {
    std::atomic<int> answers{0};
    std::atomic<bool> last_ok{false};
    Responder r([&](bool ok, Json) {
        answers++;
        last_ok = ok;
    });
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([r, i] {
            if (i % 2)
                r.resolve(Json(i));
            else
                r.reject(Json("e"));
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(answers.load(), 1);
    r.resolve(Json(1));
    EXPECT_EQ(answers.load(), 1);
}

}  // namespace
}  // namespace dedu::desktop
