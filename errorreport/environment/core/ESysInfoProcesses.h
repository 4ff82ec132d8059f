// The running processes of a report (unit ESysInfo): the list of
// TEmberProcessInfo rows sorted by process id and its text table, the
// "Processes" section of a report. The list and its formatter are
// platform-free; Refresh, which asks the system, is the Win32 side's
// (win/ESysInfoProcesses.cpp). The virtual-machine detection looks for a
// guest-tools process in it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "EClassesBase.h"

namespace tolvane::errorreport {

class TEmberModuleOptions;
class TEmberProcessesList;

// One running process.
struct TEmberProcessInfo {
    std::uint32_t ProcessID = 0;
    std::u16string Name;         // full path, else the snapshot's file name
    std::u16string Description;  // FileDescription of its version resource
    std::u16string Version;      // file version, empty for none
    std::size_t Memory = 0;      // working-set bytes, 0 when not readable
    std::uint32_t Priority = 0;  // priority class, 0 when unknown
    std::uint32_t Threads = 0;   // 0 when unknown
};
using PEmberProcessInfo = TEmberProcessInfo*;

// The captions of the processes table (empty header after construction).
class TProcessesFormatter : public TBaseFormatter {
    TOLVANE_CLASS(TProcessesFormatter, TBaseFormatter)

public:
    explicit TProcessesFormatter(TEmberProcessesList* list);
    // Nil: the default captions; a processes formatter: its captions; an
    // options object: its customised texts with variables expanded; other
    // formatters copy nothing; other classes raise the assignment error.
    void Assign(const TObject* source) override;
    void SetText(std::u16string_view value) override;  // "Not implemented"
    TEmberProcessesList* ProcessesList() const noexcept { return FProcessesList; }

    std::u16string CaptionHeader, CaptionID, CaptionName, CaptionDescription, CaptionVersion, CaptionMemory,
        CaptionPriority, CaptionThreads, CaptionPath;

protected:
    TEmberProcessesList* FProcessesList;
};

// The table: columns as wide as their widest cell, "|" between them, dashes
// above and below the caption row and at the end.
class TEmberProcessesFormatter : public TProcessesFormatter {
    TOLVANE_CLASS(TEmberProcessesFormatter, TProcessesFormatter)

public:
    using TProcessesFormatter::TProcessesFormatter;
    void Calculate() override;
    void GetItemText(std::int32_t index, std::u16string& text) override;
    TStringListLowLevel& GetAsStrings() override;
    std::int32_t LineLength() const noexcept { return FLineLen; }

private:
    std::u16string Row(const std::u16string* cells) const;
    std::int32_t FMaxID = 0, FMaxName = 0, FMaxDescription = 0, FMaxVersion = 0, FMaxMemory = 0, FMaxPriority = 0,
                 FMaxThreads = 0, FMaxPath = 0, FLineLen = 0;
};

// The processes list. Entries are owned by the list; Item gives a pointer
// into it.
class TEmberProcessesList : public TInterfacedPersistent {
    TOLVANE_CLASS(TEmberProcessesList, TInterfacedPersistent)

public:
    TEmberProcessesList();
    ~TEmberProcessesList() override;

    std::int32_t Count() const noexcept { return static_cast<std::int32_t>(FProcesses.size()); }
    PEmberProcessInfo Item(std::int32_t index) const;
    std::int32_t Add(const TEmberProcessInfo& process);
    void Insert(std::int32_t index, const TEmberProcessInfo& process);
    void Delete(std::int32_t index);
    void Clear();
    // By process id, ascending.
    void Sort();
    // Fills the list anew from the system and sorts it (Win32 only).
    void Refresh();
    // An options object goes to the formatter (captions); a processes list
    // is copied entry by entry; anything else raises the assignment error.
    void Assign(const TObject* source) override;
    // Tells the formatter that its text is stale.
    virtual void Changed();

    TProcessesFormatter& Formatter();
    // Assigns into the formatter when it is of Value's class, else replaces
    // it by a new formatter of Value's class linked to this list.
    void SetFormatter(TProcessesFormatter* value);
    std::u16string ToString();

    // The options a new formatter takes its captions from (the current
    // module's; nil gives the defaults).
    using TOptionsSource = const TEmberModuleOptions* (*)();
    static inline TOptionsSource OptionsSource = nullptr;

private:
    std::vector<std::unique_ptr<TEmberProcessInfo>> FProcesses;
    TOwned<TProcessesFormatter> FFormatter;
};

// The table of List with Header as its caption header (when not empty);
// without a list, an empty list's table.
void GetProcessesListText(TEmberProcessesList* list, std::u16string_view header, std::u16string& text);

}  // namespace tolvane::errorreport
