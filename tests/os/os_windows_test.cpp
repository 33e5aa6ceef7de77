// The Windows side of the OS layer against the real file system, registry,
// Winsock and time zone of the machine (Wine's in CI).
#include "os/os.hpp"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstdlib>

#include "core/local_time.hpp"
#include "support/platform_expect.hpp"
#include "support/temp_dir.hpp"

namespace dedu::os {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCwd;
using testing::TempDir;

// The system's own message for an error number, as UTF-8 without its line break.
std::string system_text(DWORD code) {
    // FormatMessageW writes at most 512 wide characters and returns 0 when the system has no text
    // for the code, so n stays 0 and the result is the empty string that the Winsock check below
    // tests for.
    wchar_t buf[512];
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf, 512, nullptr);
    while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
    // The UTF-8 buffer is four times the wide one, which is enough because one UTF-16 unit never
    // needs more than three UTF-8 bytes and a surrogate pair of two units needs four.
    char out[2048];
    const int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out, sizeof out, nullptr, nullptr);
    // If the conversion fails, len is 0 and the result is an empty string.
    return std::string(out, static_cast<std::size_t>(len));
}

// Reads a variable as raw UTF-16 with no conversion. An unset variable makes the call return 0, so
// the result is an empty string. The 32768-unit buffer covers the largest value Windows allows.
std::wstring env_w(const wchar_t* name) {
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    return std::wstring(buf, n);
}

// os_error must keep the raw number as its code and build its message as the system's text
// followed by " (os error N)", checked here for four common file errors.
TEST(OsError, SystemTextThenTheErrorNumber) {
    const DWORD codes[] = {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_ALREADY_EXISTS};
    for (DWORD code : codes) {
        SCOPED_TRACE(code);
        const OsError e = os_error(static_cast<int>(code));
        EXPECT_EQ(e.code, static_cast<int>(code));
        // Without this guard the test could pass with an empty prefix on both sides.
        ASSERT_FALSE(system_text(code).empty());
        EXPECT_EQ(e.message, system_text(code) + " (os error " + std::to_string(code) + ")");
    }
    // Winsock numbers have texts on Windows; Wine's message table lacks them.
    const std::string wsa = system_text(WSAEADDRINUSE);
    // When the system has no text for a number, os_error falls back to "Unknown error N", so the
    // expectation takes whichever form this machine's message table gives.
    EXPECT_EQ(os_error(WSAEADDRINUSE).message, (wsa.empty() ? "Unknown error 10048" : wsa) + " (os error 10048)");
    // 0x20001234 is 536875572 in decimal; with no system text the fallback must print that decimal
    // number both in the text and in the suffix.
    EXPECT_EQ(os_error(0x20001234).message, "Unknown error 536875572 (os error 536875572)");
}

// The expected folders come from USERPROFILE and APPDATA, so the test relies on the environment
// that Windows sets for the user.
TEST(KnownFolders, TheUsersFolders) {
    EXPECT_EQ(known_folder(KnownFolder::Profile), fs::path(env_w(L"USERPROFILE")));
    EXPECT_EQ(user_data_dir(), fs::path(env_w(L"APPDATA")));
    // Downloads and Pictures must resolve to existing absolute folders that differ from the
    // profile itself; ASSERT_TRUE stops before an empty result is dereferenced.
    for (auto which : {KnownFolder::Downloads, KnownFolder::Pictures}) {
        const auto p = known_folder(which);
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->is_absolute()) << p->string();
        EXPECT_TRUE(fs::is_directory(*p)) << p->string();
        EXPECT_NE(*p, known_folder(KnownFolder::Profile));
    }
}

// Canonical paths are final paths in the \\?\ form: absolute, dots resolved,
// backslashes only, the case as stored on disk.
TEST(Canonicalize, ExtendedLengthForms) {
    TempDir tmp;
    fs::create_directories(tmp / "Dir" / "Sub");
    const std::wstring base = fs::canonical(tmp.path()).native();  // C:\...\dedu-test-xxxxxx
    std::wstring upper = base;
    // An all-uppercase copy of base checks that canonicalize gives back the letter case stored on
    // disk rather than the case of its input.
    for (auto& c : upper) c = static_cast<wchar_t>(towupper(c));
    // The relative and drive-relative cases resolve against tmp; ScopedCwd makes tmp the current
    // folder for the rest of the test.
    ScopedCwd cwd(tmp.path());
    // In the drive-relative case base.substr(0, 2) is the drive letter with its colon, such as
    // "C:", so "C:Dir" resolves against the current folder on that drive, which is tmp.
    const struct {
        const char* name;
        fs::path in;
        std::wstring want;
    } cases[] = {
        {"full path", base, L"\\\\?\\" + base},
        {"slashes and dots", base + L"/Dir/./Sub/../Sub", L"\\\\?\\" + base + L"\\Dir\\Sub"},
        {"other letter case", upper + L"\\DIR\\SUB", L"\\\\?\\" + base + L"\\Dir\\Sub"},
        {"relative", L"Dir\\Sub", L"\\\\?\\" + base + L"\\Dir\\Sub"},
        {"drive-relative", base.substr(0, 2) + L"Dir", L"\\\\?\\" + base + L"\\Dir"},
        {"already extended", L"\\\\?\\" + base + L"\\Dir", L"\\\\?\\" + base + L"\\Dir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = canonicalize(c.in);
        // ASSERT stops before a failed result is dereferenced and prints its message.
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->native(), c.want);
    }
}

TEST(CreateDirAll, DeviceNamesAreFoldersBelowAnExtendedRoot) {
    TempDir tmp;
    const fs::path root = *canonicalize(tmp.path());
    for (const char* name : {"CON", "nul", "aux.txt", "LPT1"}) {
        SCOPED_TRACE(name);
        const fs::path folder = root / name / "inner";
        ASSERT_TRUE(create_dir_all(folder));
        EXPECT_EQ(metadata(folder)->kind, FileKind::Directory);
        EXPECT_EQ(canonicalize(folder)->native(), folder.native());
    }
}

TEST(PathText, Utf16BothWays) {
    // The literal is split in two because \xD800b would otherwise read the b as a further hex
    // digit.
    EXPECT_EQ(path_to_text(fs::path(L"a\xD800"
                                    L"b\xDC00")),
              "a\uFFFDb\uFFFD");
    // A valid surrogate pair becomes one four-byte UTF-8 character, while the lone surrogates
    // above each become U+FFFD. The '/' separator is passed through as it stands.
    EXPECT_EQ(path_to_text(fs::path(L"\xD83D\xDE00/中")), "\U0001F600/中");
    // path_from_utf8 keeps the backslash and splits U+1F600 into the surrogate pair D83D DE00.
    EXPECT_EQ(path_from_utf8("中\\\U0001F600").native(), L"中\\\xD83D\xDE00");
    // The byte 0xFF is not valid UTF-8 and turns into U+FFFD.
    EXPECT_EQ(path_from_utf8("a\xFF").native(), L"a\xFFFD");
}

// Unlike path_to_text, env_utf8 does not replace a lone surrogate: a value that is not valid
// UTF-16 reads as nothing, the same as an unset variable.
TEST(Env, Utf16Values) {
    const wchar_t* name = L"DEDU_OS_TEST_VAR";
    SetEnvironmentVariableW(name, L"a\xD800");
    EXPECT_EQ(env_utf8("DEDU_OS_TEST_VAR"), std::nullopt);
    SetEnvironmentVariableW(name, L"\x4E2D\xD83D\xDE00");
    EXPECT_EQ(env_utf8("DEDU_OS_TEST_VAR"), "中\U0001F600");
    // Passing nullptr deletes the variable, so the process environment is left as it was before
    // the test.
    SetEnvironmentVariableW(name, nullptr);
    EXPECT_EQ(env_utf8("DEDU_OS_TEST_VAR"), std::nullopt);
}

// commit_as onto a name that is already taken must fail with an error that is_already_exists
// recognises, while an unrelated error such as access denied must not be recognised.
TEST(TempFileTest, TakenNameIsReportedAsSuch) {
    TempDir tmp;
    testing::write_file(tmp / "x", "mine");
    auto t = TempFile::create_in(tmp.path());
    ASSERT_TRUE(t);
    auto taken = t->commit_as("x");
    ASSERT_FALSE(taken);
    EXPECT_TRUE(TempFile::is_already_exists(taken.error())) << taken.error().message;
    EXPECT_FALSE(TempFile::is_already_exists(os_error(ERROR_ACCESS_DENIED)));
}

// ---------------------------------------------------------------- sockets

class Winsock : public ::testing::Test {
protected:
    // Every Winsock call in these tests needs Winsock started. Version 2.2 is requested, and a
    // nonzero result stops the test before any socket is made.
    void SetUp() override {
        WSADATA d;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &d), 0);
    }
    void TearDown() override { WSACleanup(); }

    // v starts at -1, so a failed getsockopt, which the expectation already reports, cannot pass
    // for 0 or 1.
    static int int_option(SOCKET s, int name) {
        int v = -1;
        int len = sizeof v;
        EXPECT_EQ(getsockopt(s, SOL_SOCKET, name, reinterpret_cast<char*>(&v), &len), 0);
        return v;
    }
    // After a bind to port 0, this is where the port that the system chose can be read.
    static sockaddr_in address_of(SOCKET s) {
        sockaddr_in a{};
        int len = sizeof a;
        EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
        return a;
    }
};

TEST_F(Winsock, ListenerIsExclusiveNonBlockingAndNotInherited) {
    // Port 0 lets the system pick a free loopback port.
    auto l = open_listener({127, 0, 0, 1}, 0, 8);
    ASSERT_TRUE(l) << l.error().message;
    const auto s = static_cast<SOCKET>(*l);
    const sockaddr_in a = address_of(s);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7F000001u);
    EXPECT_NE(a.sin_port, 0);

    DWORD flags = 0;
    // A Winsock socket is also a kernel handle, so GetHandleInformation shows whether child
    // processes would inherit it.
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    EXPECT_EQ(int_option(s, SO_EXCLUSIVEADDRUSE), 1);
    EXPECT_EQ(int_option(s, SO_REUSEADDR), 0);

    // No client has connected, so a non-blocking accept returns at once with WSAEWOULDBLOCK
    // instead of waiting.
    EXPECT_EQ(accept(s, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

    // A socket that asks for address reuse cannot take the port over.
    const SOCKET other = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const BOOL yes = TRUE;
    setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    // Binding to the listener's own address and port must fail even though SO_REUSEADDR is set,
    // because the listener holds the port exclusively.
    EXPECT_NE(bind(other, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    closesocket(other);
    closesocket(s);
}

// A second listener on a taken port must fail with exactly the value that os_error builds from
// WSAEADDRINUSE, code and message alike.
TEST_F(Winsock, PortInUseIsTheSystemsError) {
    auto first = open_listener({127, 0, 0, 1}, 0, 8);
    ASSERT_TRUE(first);
    // ntohs turns the bound port into host order before it is passed back to open_listener.
    const auto port = ntohs(address_of(static_cast<SOCKET>(*first)).sin_port);
    auto second = open_listener({127, 0, 0, 1}, port, 8);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), os_error(WSAEADDRINUSE));
    closesocket(static_cast<SOCKET>(*first));
}

TEST_F(Winsock, AcceptedSocketsAreMadeNonInheritable) {
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_NE(s, INVALID_SOCKET);
    // The socket is made inheritable first, so the check below can only pass if
    // set_non_inheritable clears the flag.
    ASSERT_TRUE(SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    set_non_inheritable(static_cast<NativeSocket>(s));
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    closesocket(s);
}

// ---------------------------------------------------------------- desktop support

TEST(Process, ArgumentsAndProgramFile) {
    // The test needs a non-empty argument list, and a current_exe that names this test binary as
    // an absolute path to an existing file.
    const auto args = process_args();
    ASSERT_FALSE(args.empty());
    const auto exe = current_exe();
    ASSERT_TRUE(exe) << exe.error().message;
    EXPECT_TRUE(exe->is_absolute());
    // The expected file name ties this check to the test target's name.
    EXPECT_EQ(exe->filename(), fs::path(L"os_windows_test.exe"));
    EXPECT_TRUE(fs::is_regular_file(*exe));
}

TEST(RunThreadWithStack, TheThreadCarriesItsName) {
    std::wstring name;
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // GetThreadDescription is looked up at run time from kernel32 instead of being linked, so a
    // system without it fails the ASSERT below rather than failing to load the test.
    const auto get = reinterpret_cast<GetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    ASSERT_TRUE(get);
    // On Windows a name longer than fifteen characters must come back whole, unlike the Linux
    // truncation checked in os_test.cpp.
    ASSERT_TRUE(run_thread_with_stack("a-name-longer-than-fifteen", 1u << 20, [&] {
        PWSTR d = nullptr;
        // GetThreadDescription allocates the string it returns, and the caller releases it with
        // LocalFree; LocalFree accepts a null pointer.
        if (SUCCEEDED(get(GetCurrentThread(), &d))) name = d;
        LocalFree(d);
    }));
    // name is written on the job's thread, so this check relies on run_thread_with_stack returning
    // only after the job has run.
    EXPECT_EQ(name, L"a-name-longer-than-fifteen");
}

// A text value below HKEY_CURRENT_USER; nothing when it is not there.
std::optional<std::wstring> user_value(const std::wstring& key, const wchar_t* name) {
    wchar_t buf[1024];
    // RegGetValueW takes the size in bytes, so sizeof buf is 2048 for the 1024 wide characters.
    DWORD size = sizeof buf;
    DWORD type = 0;
    // RRF_RT_ANY accepts a value of any type, so the type is checked on its own below.
    const LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_ANY, &type, buf, &size);
    // Only a missing key or value gives nothing; the expectations below report any other failure.
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    EXPECT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    // An empty REG_SZ value comes back as an empty string, which the "URL Protocol" check relies
    // on.
    return std::wstring(buf);
}

// The per-user Run key, whose values Windows starts at logon.
const std::wstring RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class LoginEntryTest : public ::testing::Test {
protected:
    // The process id tags every name, so separate test processes do not share registry values.
    const std::string tag = std::to_string(GetCurrentProcessId());
    LoginEntry entry{"com.vexo.test" + tag, "dedu 测试 " + tag, fs::path(L"C:\\Program Files\\dedu\\ve-reraraded.exe")};
    // wname is computed from entry, so it must stay declared after it, because members are
    // initialised in declaration order.
    std::wstring wname = path_from_utf8(entry.name).native();

    // TearDown deletes the Run value even when a test stops midway, so no logon entry is left
    // behind; deleting a value that is already absent only fails quietly.
    void TearDown() override { RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY.c_str(), wname.c_str()); }

    // The query's answer; nothing when it failed.
    std::optional<bool> query() const {
        auto q = login_entry_enabled(entry);
        EXPECT_TRUE(q) << q.error().message;
        // Returning nullopt when the query fails makes EXPECT_EQ(query(), false) fail instead of
        // treating an error as "disabled".
        return q ? std::optional<bool>(*q) : std::nullopt;
    }
};

TEST_F(LoginEntryTest, RunValueIsWrittenReadAndRemoved) {
    EXPECT_EQ(query(), false);
    ASSERT_TRUE(enable_login_entry(entry));
    // The stored command is the program path in double quotes, so a path with spaces such as
    // Program Files stays one command.
    EXPECT_EQ(user_value(RUN_KEY, wname.c_str()), L"\"C:\\Program Files\\dedu\\ve-reraraded.exe\"");
    EXPECT_EQ(query(), true);

    ASSERT_TRUE(enable_login_entry(entry));  // enabling again keeps one value
    // After program changes, enabling again must overwrite the same value with the new path.
    entry.program = L"D:\\dedu\\ve-reraraded.exe";
    ASSERT_TRUE(enable_login_entry(entry));
    EXPECT_EQ(user_value(RUN_KEY, wname.c_str()), L"\"D:\\dedu\\ve-reraraded.exe\"");

    ASSERT_TRUE(disable_login_entry(entry));
    EXPECT_EQ(user_value(RUN_KEY, wname.c_str()), std::nullopt);
    EXPECT_EQ(query(), false);
    // Disabling an entry whose value is already gone still counts as success.
    EXPECT_TRUE(disable_login_entry(entry));  // already gone
}

// Any value under the entry's name counts as enabled, even one that points to another program, and
// disabling removes it.
TEST_F(LoginEntryTest, AValueWrittenByOthersCounts) {
    const std::wstring data = L"\"C:\\elsewhere\\ve-reraraded.exe\"";
    // The size is in bytes and includes the terminating null, as REG_SZ data needs.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, RUN_KEY.c_str(), wname.c_str(), REG_SZ, data.c_str(),
                              static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    EXPECT_EQ(query(), true);
    ASSERT_TRUE(disable_login_entry(entry));
    EXPECT_EQ(user_value(RUN_KEY, wname.c_str()), std::nullopt);
}

TEST_F(LoginEntryTest, UrlSchemeOpensTheProgramWithTheUrl) {
    const std::string scheme = "qvtest" + tag;
    const std::wstring key = L"Software\\Classes\\" + path_from_utf8(scheme).native();
    // The scheme key under HKCU\Software\Classes gets a default value of "URL:" plus wname, an
    // empty "URL Protocol" value, and an open command that passes the URL as "%1".
    ASSERT_TRUE(register_url_scheme(scheme, entry));
    EXPECT_EQ(user_value(key, nullptr), L"URL:" + wname);
    EXPECT_EQ(user_value(key, L"URL Protocol"), L"");
    EXPECT_EQ(user_value(key + L"\\shell\\open\\command", nullptr),
              L"\"C:\\Program Files\\dedu\\ve-reraraded.exe\" \"%1\"");
    // Registering over keys that already exist must succeed as well.
    ASSERT_TRUE(register_url_scheme(scheme, entry));  // again at the next start
    // The scheme's whole tree is deleted here, because TearDown only cleans the Run value.
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str()), ERROR_SUCCESS);
}

// ---------------------------------------------------------------- fatal stop

TEST(FatalStop, WritesTheMessageAndFailsFast) {
    // A fail-fast exit ends the process with 0xC0000409. EXPECT_EXIT runs fatal_stop in a child
    // process and matches its exit code, and its stderr against the message and newline.
    constexpr auto STATUS_STACK_BUFFER_OVERRUN_CODE = static_cast<int>(0xC0000409u);
    EXPECT_EXIT(fatal_stop("dedu start failed: no tray"), ::testing::ExitedWithCode(STATUS_STACK_BUFFER_OVERRUN_CODE),
                "dedu start failed: no tray\n");
}

// ---------------------------------------------------------------- local time

// The zone comes from the system; tests/CMakeLists.txt runs this test again
// under other zones (Wine takes the zone from TZ). Zones without a row skip.
TEST(LocalTime, OffsetOfTheDateAndItsFields) {
    DYNAMIC_TIME_ZONE_INFORMATION zone{};
    GetDynamicTimeZoneInformation(&zone);
    // The zone's key name selects the row, not its display name.
    const std::string key = path_to_text(zone.TimeZoneKeyName);
    constexpr std::time_t JAN = 1736942400;  // 2025-01-15T12:00:00Z
    constexpr std::time_t JUL = 1752580800;  // 2025-07-15T12:00:00Z
    // The Australian row is +10:30 in January and +09:30 in July, and the Eastern row is -05:00
    // then -04:00, so both dates check daylight saving in each hemisphere.
    const struct {
        const char* zone;
        const char* jan;
        const char* jul;
    } cases[] = {
        {"Greenwich Standard Time", "2025-01-15T12:00:00+00:00", "2025-07-15T12:00:00+00:00"},
        {"UTC", "2025-01-15T12:00:00+00:00", "2025-07-15T12:00:00+00:00"},
        {"India Standard Time", "2025-01-15T17:30:00+05:30", "2025-07-15T17:30:00+05:30"},
        {"Cen. Australia Standard Time", "2025-01-15T22:30:00+10:30", "2025-07-15T21:30:00+09:30"},
        {"Eastern Standard Time", "2025-01-15T07:00:00-05:00", "2025-07-15T08:00:00-04:00"},
    };
    for (const auto& c : cases) {
        // Only the row for the machine's zone runs; the return below keeps the skip from firing
        // after a match.
        if (key != c.zone) continue;
        // %:z writes the offset with a colon. For example, 12:00Z plus 5:30 gives 17:30+05:30.
        EXPECT_EQ(format_local_time(JAN, "%Y-%m-%dT%H:%M:%S%:z"), c.jan);
        EXPECT_EQ(format_local_time(JUL, "%Y-%m-%dT%H:%M:%S%:z"), c.jul);
        // tm_wday counts from Sunday as 0. Every listed offset keeps noon UTC on 15 July, so 2
        // holds in each zone.
        EXPECT_EQ(local_time(JUL).tm.tm_wday, 2);  // a Tuesday everywhere
        return;
    }
    GTEST_SKIP() << "no expectations for the zone " << key;
}

}  // namespace
}  // namespace dedu::os
