// The Internet Settings values in the current user's registry: their exact types and sizes, the
// proxy switch and read-back, and the notice to WinINet.

#include "platform.h"
#include "system_proxy.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <wininet.h>

namespace quorvel::testing {
namespace {

using platform::InternetSettingsKey;
using platform::SettingsAccess;
using platform::SettingType;
using platform::SettingValue;

// The tests change the proxy settings through the platform layer and read the registry back with
// direct Win32 calls, so a wrong type or size cannot be masked by the layer reading its own
// output. The fixture records and deletes the three proxy values before each test, which makes
// "absent" the known starting state, and puts them back afterwards. Tests that need another
// starting state write it as raw bytes first. The notice test stands outside the fixture because
// it changes no value, so it also runs on real Windows.
constexpr const wchar_t* settings_subkey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr std::array<const wchar_t*, 3> proxy_values = {L"ProxyEnable", L"ProxyServer", L"ProxyOverride"};

// A value exactly as the registry holds it, read past the layer under test.
struct RawValue {
    DWORD type = REG_NONE;
    std::string bytes;
    // Type and bytes must both match: REG_BINARY and REG_DWORD values holding the same four bytes
    // are different.
    bool operator==(const RawValue&) const = default;
};

// Asks for the size with a null buffer, then reads into a buffer of that size. An absent value
// gives nullopt, which stays distinct from a value that is present but holds zero bytes.
std::optional<RawValue> raw_value(const wchar_t* name) {
    DWORD type = 0;
    DWORD size = 0;
    // RRF_NOEXPAND keeps environment references as stored, so the fixture restores the original
    // text and not its expansion.
    if (::RegGetValueW(HKEY_CURRENT_USER, settings_subkey, name, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr,
                       &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::string bytes(size, '\0');
    if (::RegGetValueW(HKEY_CURRENT_USER, settings_subkey, name, RRF_RT_ANY | RRF_NOEXPAND, &type,
                       bytes.data(), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // The first call may report more room than the second one fills, so the string is cut to the
    // final size before it is compared.
    bytes.resize(size);
    return RawValue{type, bytes};
}

// The bytes are stored as given and no terminator is added, so text must come from wide_bytes. A
// failed assertion here leaves only this helper; the calling test goes on.
void set_raw_value(const wchar_t* name, DWORD type, std::string_view bytes) {
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, settings_subkey, name, type, bytes.data(),
                                static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
}

// The result is ignored, so deleting an absent value is harmless. SetUp and TearDown both rely on
// that.
void delete_raw_value(const wchar_t* name) {
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, settings_subkey, name);
}

std::string wide_bytes(std::wstring_view text) {
    std::wstring terminated(text);
    // Pushing the NUL into the string makes size() count it: "1" becomes the four bytes 31 00 00
    // 00.
    terminated.push_back(L'\0');
    return std::string(reinterpret_cast<const char*>(terminated.data()), terminated.size() * sizeof(wchar_t));
}

// Copies the number in memory order, low byte first on Windows: 1 becomes 01 00 00 00, as
// REG_DWORD stores it.
std::string dword_bytes(std::uint32_t value) {
    return std::string(reinterpret_cast<const char*>(&value), 4);
}

// Changes the proxy values of the user this test runs as, so only inside the throwaway Wine
// prefix of the test run; whatever was there is put back at the end.
class InternetSettings : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp prevents the test body from running, but TearDown still runs. It finds
        // saved_ empty and so leaves the user's registry alone.
        if (!running_under_wine()) {
            GTEST_SKIP() << "changes the real user's proxy settings";
        }
        for (const auto* name : proxy_values) {
            // The value is read before it is deleted, and an absent one is recorded as nullopt so
            // that TearDown knows to leave it absent.
            saved_.emplace_back(name, raw_value(name));
            delete_raw_value(name);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            // Deleting comes first so that a value the test created, but which was not there
            // before, does not remain.
            delete_raw_value(name);
            if (value) {
                set_raw_value(name, value->type, value->bytes);
            }
        }
    }

private:
    std::vector<std::pair<const wchar_t*, std::optional<RawValue>>> saved_;
};

TEST_F(InternetSettings, SwitchingOnWritesTheThreeValuesWithTheirExactTypesAndSizes) {
    ASSERT_TRUE(set_system_proxy(true));
    EXPECT_EQ(raw_value(L"ProxyEnable"), (RawValue{REG_DWORD, dword_bytes(1)}));
    // UTF-16 with the terminating NUL counted in the size.
    EXPECT_EQ(raw_value(L"ProxyServer"), (RawValue{REG_SZ, wide_bytes(L"127.0.0.1:10809")}));
    // Seven characters and the NUL, two bytes each, make 16 bytes.
    EXPECT_EQ(raw_value(L"ProxyOverride"), (RawValue{REG_SZ, wide_bytes(L"<local>")}));
    EXPECT_TRUE(query_system_proxy());
}

TEST_F(InternetSettings, WhileOnARunOnceEntryRunsTheLogonGuardAtTheNextLogon) {
    constexpr const wchar_t* run_once = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
    // Reads the entry past the layer and gives nullopt when it is absent, which is what the last
    // check of this test expects after switching off.
    auto guard = [&]() -> std::optional<RawValue> {
        DWORD type = 0;
        DWORD size = 0;
        if (::RegGetValueW(HKEY_CURRENT_USER, run_once, L"QuorvelProxyGuard", RRF_RT_ANY, &type, nullptr,
                           &size) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        std::string bytes(size, '\0');
        ::RegGetValueW(HKEY_CURRENT_USER, run_once, L"QuorvelProxyGuard", RRF_RT_ANY, &type, bytes.data(),
                       &size);
        return RawValue{type, bytes};
    };
    ASSERT_TRUE(set_system_proxy(true));
    auto command = proxy_guard_command();
    ASSERT_TRUE(command);
    // The closing quote is part of the check: a command line needs the program path quoted when a
    // folder name contains spaces.
    EXPECT_TRUE(command->ends_with("\\quorvel_logon_guard.exe\"")) << *command;
    auto stored = guard();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(platform::query_run_once_entry("QuorvelProxyGuard"), *command);
    ASSERT_TRUE(set_system_proxy(false));
    EXPECT_FALSE(guard());
}

TEST_F(InternetSettings, SwitchingOffClearsTheServerEvenOneSetByHand) {
    set_raw_value(L"ProxyEnable", REG_DWORD, dword_bytes(1));
    set_raw_value(L"ProxyServer", REG_SZ, wide_bytes(L"proxy.example:3128"));
    ASSERT_TRUE(set_system_proxy(false));
    // The switch stays behind as a zero number, while the two text values are removed altogether.
    EXPECT_EQ(raw_value(L"ProxyEnable"), (RawValue{REG_DWORD, dword_bytes(0)}));
    EXPECT_EQ(raw_value(L"ProxyServer"), std::nullopt);
    EXPECT_EQ(raw_value(L"ProxyOverride"), std::nullopt);
    EXPECT_FALSE(query_system_proxy());
}

TEST_F(InternetSettings, SwitchingOffWithoutTheStringValuesSucceeds) {
    // The fixture has already removed all three values, so the first call meets none of them and
    // the second repeats the switch-off. Both must succeed, although delete_value on the key
    // reports an absent value as an error.
    ASSERT_TRUE(set_system_proxy(false));
    ASSERT_TRUE(set_system_proxy(false));
    EXPECT_EQ(raw_value(L"ProxyEnable"), (RawValue{REG_DWORD, dword_bytes(0)}));
}

struct StoredEnable {
    // Becomes part of the test's name, so it must be unique and use only letters, digits and
    // underscores.
    const char* label;
    DWORD type;
    std::string bytes;
    bool reads_as_on;
};

class ProxyEnableForms : public InternetSettings, public ::testing::WithParamInterface<StoredEnable> {};

TEST_P(ProxyEnableForms, OnlyAFourByteNumberThatIsNotZeroReadsAsOn) {
    set_raw_value(L"ProxyEnable", GetParam().type, GetParam().bytes);
    EXPECT_EQ(query_system_proxy(), GetParam().reads_as_on);
}

// The large number is stored as 00 00 00 01, so a reader that looked only at the first byte would
// call it off. The byte strings are built with an explicit length because a plain literal would
// end at its first NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyEnableForms,
    ::testing::Values(StoredEnable{"dword_one", REG_DWORD, dword_bytes(1), true},
                      StoredEnable{"dword_large", REG_DWORD, dword_bytes(0x01000000), true},
                      StoredEnable{"dword_zero", REG_DWORD, dword_bytes(0), false},
                      StoredEnable{"big_endian_one", REG_DWORD_BIG_ENDIAN, std::string("\0\0\0\1", 4), true},
                      StoredEnable{"big_endian_zero", REG_DWORD_BIG_ENDIAN, std::string(4, '\0'), false},
                      StoredEnable{"text", REG_SZ, wide_bytes(L"1"), false},
                      StoredEnable{"qword", REG_QWORD, dword_bytes(1) + std::string(4, '\0'), false},
                      StoredEnable{"binary", REG_BINARY, dword_bytes(1), false},
                      StoredEnable{"short_dword", REG_DWORD, std::string("\1", 1), false}),
    [](const ::testing::TestParamInfo<StoredEnable>& param) { return std::string(param.param.label); });

TEST_F(InternetSettings, ValuesRoundTripThroughTheKeyWithTheirTypes) {
    auto key = InternetSettingsKey::open(SettingsAccess::Write);
    ASSERT_TRUE(key) << key.error().message;
    // Text goes in as UTF-8 and is expected in the registry as UTF-16, which the non-Latin part of
    // the value puts to the test.
    ASSERT_TRUE(key->set_string("ProxyOverride", "<local>;*.пример.рф"));
    ASSERT_TRUE(key->set_value("ProxyServer", SettingValue{SettingType::Qword, std::string(8, '\7')}));
    EXPECT_EQ(raw_value(L"ProxyOverride"), (RawValue{REG_SZ, wide_bytes(L"<local>;*.пример.рф")}));
    EXPECT_EQ(raw_value(L"ProxyServer"), (RawValue{REG_QWORD, std::string(8, '\7')}));

    auto reader = InternetSettingsKey::open(SettingsAccess::Read);
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ(reader->query("ProxyOverride"), (SettingValue{SettingType::String, "<local>;*.пример.рф"}));
    // Registry value names ignore case, so the lower-case spelling must find the same value.
    EXPECT_EQ(reader->query("proxyserver"), (SettingValue{SettingType::Qword, std::string(8, '\7')}));
    // Never written in this test and deleted by the fixture, so the query answers with nothing.
    EXPECT_EQ(reader->query("ProxyEnable"), std::nullopt);
}

TEST_F(InternetSettings, DeletingAnAbsentValueFailsWithTheSystemText) {
    auto key = InternetSettingsKey::open(SettingsAccess::Write);
    ASSERT_TRUE(key);
    auto deleted = key->delete_value("ProxyServer");
    ASSERT_FALSE(deleted);
    // Code 2 is the Windows error for something not found.
    EXPECT_TRUE(deleted.error().message.ends_with(" (os error 2)")) << deleted.error().message;
}

TEST(InternetSettingsNotice, BothNoticesAreSentAndTheirResultsIgnored) {
    platform::notify_internet_settings_changed();
    // The direct calls show what the system itself answers to each notice, since the layer's
    // function reports nothing to check.
    EXPECT_TRUE(::InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0));
    if (running_under_wine()) {
        // Wine does not implement the refresh option; the layer ignores the failure, as on Windows.
        EXPECT_FALSE(::InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0));
    } else {
        EXPECT_TRUE(::InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0));
    }
}

} // namespace
} // namespace quorvel::testing
