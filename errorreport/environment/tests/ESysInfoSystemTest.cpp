// System information under Wine: a control's reported text takes class,
// style and text from one window; SeDebugPrivilege is undone only when
// Refresh enabled it; the process list is sorted and names this program
// with its path; the real processor probes fault into "no" inside the
// guard, and without the Wine detector the hypervisor answer follows the
// flags of the Linux /proc/cpuinfo.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>

#include "ELowLevelGuard.h"
#include "ESysInfo.h"
#include "ESysInfoTexts.h"
#include "ETools.h"
#include "EStrConsts.h"
#include "UnicodeText.h"

using namespace tolvane::errorreport;
using tolvane::Utf16ToUtf8;

namespace {

bool DebugPrivilegeEnabled() {
    HANDLE token;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    LUID luid;
    LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &luid);
    DWORD size = 0;
    GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size);
    GetTokenInformation(token, TokenPrivileges, buffer.data(), size, &size);
    CloseHandle(token);
    const auto* p = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    for (DWORD i = 0; i < p->PrivilegeCount; ++i)
        if (p->Privileges[i].Luid.LowPart == luid.LowPart && p->Privileges[i].Luid.HighPart == luid.HighPart)
            return (p->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0;
    return false;
}

void SetDebugPrivilegeDirectly(bool enable) {
    HANDLE token;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
    TOKEN_PRIVILEGES t{};
    t.PrivilegeCount = 1;
    LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &t.Privileges[0].Luid);
    t.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    AdjustTokenPrivileges(token, FALSE, &t, 0, nullptr, nullptr);
    CloseHandle(token);
}

}  // namespace

TEST(ControlText, ClassStyleAndTextComeFromTheSameWindow) {
    HWND form = CreateWindowExW(0, L"STATIC", L"Form caption", WS_POPUP | WS_VISIBLE, 10, 10, 300, 200, nullptr,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(form, nullptr);
    HWND password = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_PASSWORD, 0, 0, 100, 20, form,
                                    nullptr, GetModuleHandleW(nullptr), nullptr);
    HWND plain = CreateWindowExW(0, L"EDIT", L"plain text", WS_CHILD | WS_VISIBLE, 0, 30, 100, 20, form, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    HWND memo = CreateWindowExW(0, L"EDIT", L"line 1\r\nline 2", WS_CHILD | WS_VISIBLE | ES_MULTILINE, 0, 60, 100,
                                40, form, nullptr, GetModuleHandleW(nullptr), nullptr);
    SetWindowTextW(password, L"secret");
    SetFocus(plain);  // the focus is on another window than the one asked about
    EXPECT_EQ(GetControlText(password), u"******");
    EXPECT_EQ(GetControlText(plain), u"plain text");
    EXPECT_EQ(GetControlText(memo), u"");
    EXPECT_TRUE(SameTextIgnoringCase(GetControlClassName(password), u"Edit")) << Utf16ToUtf8(GetControlClassName(password));
    if (GetFocus() == plain) {
        EXPECT_EQ(GetControlText(nullptr), u"plain text");
    }
    EXPECT_EQ(GetFormText(form), u"Form caption");
    EXPECT_TRUE(SameTextIgnoringCase(GetFormClassName(form), u"Static")) << Utf16ToUtf8(GetFormClassName(form));
    EXPECT_EQ(GetWindowTextSafe(form), u"Form caption");
    DestroyWindow(form);
}

TEST(ProcessList, RefreshUndoesOnlyItsOwnPrivilegeChange) {
    SetDebugPrivilegeDirectly(false);
    ASSERT_FALSE(DebugPrivilegeEnabled());
    EXPECT_TRUE(SetPrivilege(u"SeDebugPrivilege", true));   // changed it
    EXPECT_TRUE(DebugPrivilegeEnabled());
    EXPECT_FALSE(SetPrivilege(u"SeDebugPrivilege", true));  // already on: no change of ours
    EXPECT_TRUE(DebugPrivilegeEnabled());
    EXPECT_TRUE(SetPrivilege(u"SeDebugPrivilege", false));
    EXPECT_FALSE(SetPrivilege(u"SeNoSuchPrivilege", true));

    auto list = CreateObject<TEmberProcessesList>();
    list->Refresh();
    EXPECT_FALSE(DebugPrivilegeEnabled());  // off before, off after
    SetDebugPrivilegeDirectly(true);
    ASSERT_TRUE(DebugPrivilegeEnabled());
    list->Refresh();
    EXPECT_TRUE(DebugPrivilegeEnabled());  // the host had it on: it stays on
    SetDebugPrivilegeDirectly(false);
}

TEST(ProcessList, SortedWithThisProgramAndItsPath) {
    BuildMessageTable();
    auto list = CreateObject<TEmberProcessesList>();
    list->Refresh();
    ASSERT_GE(list->Count(), 2);
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    bool self = false, services = false;
    for (std::int32_t i = 0; i < list->Count(); ++i) {
        const TEmberProcessInfo& p = *list->Item(i);
        if (i > 0) {
            EXPECT_LT(list->Item(i - 1)->ProcessID, p.ProcessID);
        }
        if (p.ProcessID == GetCurrentProcessId()) {
            self = true;
            EXPECT_TRUE(SameTextIgnoringCase(p.Name, tolvane::FromWide(exe))) << Utf16ToUtf8(p.Name);
            EXPECT_GE(p.Threads, 1u);
            EXPECT_GT(p.Memory, 0u);
            EXPECT_EQ(p.Priority, static_cast<std::uint32_t>(NORMAL_PRIORITY_CLASS));
        }
        services = services || SameTextIgnoringCase(ExtractFileName(p.Name), u"services.exe");
    }
    EXPECT_TRUE(self);
    EXPECT_TRUE(services);
}

TEST(VirtualMachine, RealProbesFaultIntoNoAndWineIsNamed) {
    InstallLowLevelGuard();
    TVirtualMachineProbes probes = Win32VirtualMachineProbes();
    EXPECT_TRUE(GetVirtualMachineName().starts_with(u"Wine ")) << Utf16ToUtf8(GetVirtualMachineName());
    // The port reads and the Virtual PC instruction are privileged or
    // invalid here: the guard turns the fault into a negative answer.
    EXPECT_FALSE(probes.VMwareProductType().has_value());
    EXPECT_FALSE(probes.VirtualPC());
    EXPECT_FALSE(probes.Parallels().has_value());
    EXPECT_FALSE(probes.SandboxieLoaded());
    // Without the Wine detector the series ends at the hypervisor bit,
    // which the Linux side shows as the "hypervisor" flag.
    std::ifstream cpuinfo("Z:\\proc\\cpuinfo");
    std::stringstream text;
    text << cpuinfo.rdbuf();
    const bool hypervisor = text.str().find(" hypervisor") != std::string::npos;
    probes.Wine = [] { return std::u16string(); };
    EXPECT_EQ(DetectVirtualMachine(probes), hypervisor ? u"Hypervisor" : u"");
    // An injected answer names its detector through the real series.
    probes.VirtualPC = [] { return true; };
    EXPECT_EQ(DetectVirtualMachine(probes), u"VirtualPC");
}
