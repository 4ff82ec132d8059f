// The readers of the option formats of release 6 (unit EClasses): the
// binary option stream of older library data and the INI section whose
// Boolean options are named after the release-6 option sets. Both end in
// ApplyOptionSetsV6, which turns the sets into the current options.
// LoadFromStream calls the stream reader for versions 1 to 6999,
// LoadOptionsFromFile the INI conversion.
#include <array>
#include <unordered_set>

#include "EClassesIniFile.h"
#include "EClassesOptions.h"
#include "EConfig.h"
#include "EEncoding.h"
#include "Format.h"
#include "Streams.h"

namespace tolvane::errorreport {

namespace {

// The position in these tables is the bit number in the stored set: loAppendReproduceText at index
// 1 is the bit of value 2. Reordering or inserting a name would assign old data to the wrong
// options.
constexpr std::array<std::u16string_view, 6> kLogOptions = {
    u"loNoDuplicateErrors", u"loAppendReproduceText", u"loDeleteLogAtVersionChange",
    u"loAddComputerNameInLogFileName", u"loSaveModulesAndProcessesSections", u"loSaveAssemblerAndCPUSections"};
// The stream reader also addresses bits 0, 2, 4 and 9 of this set by number.
constexpr std::array<std::u16string_view, 10> kSendOptions = {
    u"sndShowSendDialog",   u"sndShowSuccessFailureMsg", u"sndSendEntireLog",         u"sndSendXMLLogCopy",
    u"sndSendScreenshot",   u"sndUseOnlyActiveWindow",   u"sndSendLastHTMLPage",      u"sndSendInSeparatedThread",
    u"sndAddDateInFileName", u"sndAddComputerNameInFileName"};
// Bit 0 is also set by number in the INI conversion, and bit 6 in the stream reader.
constexpr std::array<std::u16string_view, 10> kDialogOptions = {
    u"edoSendErrorReportChecked",  u"edoAttachScreenshotChecked",    u"edoShowCopyToClipOption",
    u"edoShowDetailsButton",       u"edoShowInDetailedMode",         u"edoShowInTopMostMode",
    u"edoUseEmberLogLookAndFeel",  u"edoShowSendErrorReportOption",  u"edoShowAttachScreenshotOption",
    u"edoShowCustomButton"};
// Index of edoShowInDetailedMode, which is not set as a Boolean option but selects the detailed
// dialog class.
constexpr std::size_t kDetailedMode = 4;
constexpr std::array<std::u16string_view, 5> kCallStackOptions = {
    u"csoShowDLLs", u"csoShowBPLs", u"csoShowRTLThreads", u"csoShowWindowsThreads", u"csoDoNotStoreProcNames"};
// Nine options need more than a byte. Streams before version 6000 store one byte, so the last
// option comes out as off for them.
constexpr std::array<std::u16string_view, 9> kBehaviourOptions = {
    u"boPauseRTLThreads",      u"boDoNotPauseMainThread",            u"boPauseWindowsThreads",
    u"boUseMainModuleOptions", u"boCopyLogInCaseOfError",            u"boSaveCompressedCopyInCaseOfError",
    u"boHandleSafeCallExceptions", u"boCallRTLExceptionEvent",       u"boCatchHandledExceptions"};
// The V6 ending belongs to this table. OptionNameV6 removes it before a name is used as an option
// or INI key.
constexpr std::array<std::u16string_view, 5> kLeakOptions = {
    u"loCatchLeaksV6", u"loGroupsSonLeaksV6", u"loHideRTLLeaksV6", u"loFreeAllLeaksV6", u"loCatchLeaksExceptionsV6"};

// The 48 report items of release 6 in the order of the current so*
// options: the current items without the three that came later (display
// resolution, virtual machine, DHCP).
const std::vector<std::u16string_view>& ShowOptions() {
    // Built once, on the first call. The order of the option table gives the bit numbers, so
    // moving a so* option there, or adding a Boolean one without excluding it here, shifts the
    // bits of the items after it.
    static const std::vector<std::u16string_view> names = [] {
        std::vector<std::u16string_view> list;
        for (const TOptionDescriptor& d : OptionTable())
            if (d.Property.starts_with(u"so") && d.Type == otBoolean && d.Property != u"soCmpDisplayDPI" &&
                d.Property != u"soCmpVM" && d.Property != u"soNetDHCP")
                list.push_back(d.Property);
        return list;
    }();
    return names;
}

// One byte XORed into every byte of a legacy string.
constexpr std::uint8_t kLegacyScramble = 0x5A;

// Reads of the release-6 stream; a length beyond the bytes left is a read
// error of the stream.
class TV6Reader {
public:
    // The stream is borrowed and must outlive the reader. FLeft starts with the bytes from the
    // current position on, so nothing else may read from the stream in the meantime.
    explicit TV6Reader(TStream& stream) : FStream(stream), FLeft(stream.Size() - stream.Position()) {}
    std::uint8_t Byte() {
        std::uint8_t b = 0;
        Read(&b, 1);
        return b;
    }
    // A non-zero byte counts as true, not just 1.
    bool Flag() { return Byte() != 0; }
    std::uint16_t Word() {
        std::uint8_t b[2];
        Read(b, 2);
        // Low byte first: 19 00 gives 25.
        return static_cast<std::uint16_t>(b[0] | b[1] << 8);
    }
    std::int32_t Int() {
        std::uint8_t b[4];
        Read(b, 4);
        // The bytes are joined as unsigned values, since shifting one into the sign bit of an int
        // is to be avoided; FF FF FF FF then becomes -1.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                                         static_cast<std::uint32_t>(b[2]) << 16 |
                                         static_cast<std::uint32_t>(b[3]) << 24);
    }
    // A string is a four-byte length followed by that many scrambled bytes. Zero and negative
    // lengths give an empty string and take no further bytes.
    std::u16string Legacy() {
        const std::int32_t length = Int();
        if (length <= 0) return {};
        // The length is checked against the bytes left before memory is requested, so a damaged
        // length cannot ask for up to two gigabytes.
        std::string bytes(static_cast<std::size_t>(Checked(length)), '\0');
        Read(bytes.data(), length);
        // XOR with the same byte undoes itself: 0x1B becomes 0x41, the letter A. It works on the
        // raw bytes and so has to come before the code page conversion.
        for (char& c : bytes) c = static_cast<char>(static_cast<std::uint8_t>(c) ^ kLegacyScramble);
        return AnsiToText(bytes);
    }
    // Reads a set, lowest byte first: 01 02 gives 0x201, that is bits 0 and 9. More than eight
    // bytes would not fit the result.
    std::uint64_t Bits(int bytes) {
        std::uint64_t bits = 0;
        for (int i = 0; i < bytes; ++i) bits |= static_cast<std::uint64_t>(Byte()) << (8 * i);
        return bits;
    }
    // A count of records at least MinSize bytes long each.
    std::int32_t Count(std::int64_t minSize) {
        const std::int32_t n = Int();
        // Dividing avoids the overflow a product of count and size could have. With 100 bytes left
        // and records of at least 13, a count up to 7 passes.
        if (n < 0 || n > FLeft / minSize) throw EReadError("Stream read error");
        return n;
    }

private:
    std::int64_t Checked(std::int64_t n) {
        if (n > FLeft) throw EReadError("Stream read error");
        return n;
    }
    void Read(void* buffer, std::int64_t n) {
        Checked(n);
        FStream.ReadBuffer(buffer, n);
        // Reduced after the read has succeeded, so FLeft keeps matching the stream position.
        FLeft -= n;
    }
    TStream& FStream;
    std::int64_t FLeft;
};

// The bit number must be below 64.
bool Bit(std::uint64_t set, std::size_t n) { return (set >> n) & 1; }

void PutBit(std::uint64_t& set, std::size_t n, bool value) {
    // The 64-bit one is needed because show items go up to bit 47, beyond the width of an int.
    if (value) set |= std::uint64_t{1} << n;
    else set &= ~(std::uint64_t{1} << n);
}

// The show set of a stream before version 6000, widened to the 48 items.
std::uint64_t WidenShowSet(std::uint64_t stored, std::uint16_t version) {
    // Items First to Last take consecutive stored bits starting at From, so {6, 8, 4} moves bits
    // 4, 5 and 6 to items 6, 7 and 8.
    struct TRun {
        int First, Last, From;
    };
    // The runs use the 24 stored bits 0 to 23 without a gap. Together with the 24 forced items
    // they cover the 48 items once each, and a change must keep it so.
    static constexpr TRun kBefore500[] = {{0, 3, 0}, {6, 8, 4}, {10, 11, 7}, {16, 21, 9}, {26, 29, 15}, {36, 40, 19}};
    // Items the old stream has no bit for; they are switched on rather than lost.
    static constexpr int kForcedBefore500[] = {4, 5, 9, 12, 13, 14, 15, 22, 23, 24, 25, 30, 31, 32, 33, 34, 35,
                                               41, 42, 43, 44, 45, 46, 47};
    // Here 33 stored bits, 0 to 32, are spread out, which is why these versions need a five-byte
    // set. The 15 forced items make up the rest of the 48.
    static constexpr TRun kBefore6000[] = {{0, 4, 0},   {6, 8, 5},   {10, 11, 8}, {16, 21, 10},
                                           {26, 32, 16}, {36, 39, 23}, {41, 46, 27}};
    static constexpr int kForcedBefore6000[] = {5, 9, 12, 13, 14, 15, 22, 23, 24, 25, 33, 34, 35, 40, 47};
    std::uint64_t show = 0;
    auto apply = [&](std::span<const TRun> runs, std::span<const int> forced) {
        // For the run {36, 40, 19} item 38 takes stored bit 19 + 38 - 36 = 21.
        for (const TRun& r : runs)
            for (int k = r.First; k <= r.Last; ++k) PutBit(show, static_cast<std::size_t>(k), Bit(stored, r.From + k - r.First));
        for (int k : forced) PutBit(show, static_cast<std::size_t>(k), true);
    };
    if (version < 500)
        apply(kBefore500, kForcedBefore500);
    else
        apply(kBefore6000, kForcedBefore6000);
    return show;
}

// The indices 0 to 157 of the customised texts a stream of the version holds.
bool TextIncluded(std::size_t index, std::uint16_t v) {
    // Both ends are included. An included index makes the stream reader take one string, so a
    // wrong range would shift not just one text but everything read after it.
    struct TRange {
        std::size_t First, Last;
    };
    // The base set for versions below 450. Index 9, for example, is missing here but present in
    // the two later tables.
    static constexpr TRange kOld[] = {{0, 1},   {3, 8},   {17, 18}, {37, 40}, {44, 46}, {49, 50},
                                      {61, 67}, {69, 71}, {78, 80}, {82, 82}, {92, 97}};
    static constexpr TRange k450[] = {{0, 1},   {3, 10},  {15, 20},   {22, 24},   {37, 40},   {44, 50},
                                      {61, 71}, {78, 82}, {92, 97},   {110, 112}, {114, 116}, {123, 130},
                                      {132, 132}, {141, 143}};
    static constexpr TRange k500[] = {{0, 1},   {3, 10},  {15, 16},  {19, 20},   {22, 25},   {37, 40},
                                      {42, 42}, {44, 50}, {61, 82},  {84, 104},  {110, 112}, {114, 116},
                                      {123, 132}, {141, 145}};
    auto in = [index](std::span<const TRange> ranges) {
        for (const TRange& r : ranges)
            if (index >= r.First && index <= r.Last) return true;
        return false;
    };
    // The tests go from the newest version down, so each one can rely on the higher versions
    // having returned already.
    if (v >= 6000) return index <= 157;
    if (v >= 500) return in(k500);
    if (v >= 450) return in(k450);
    if (in(kOld)) return true;
    // Below 450 the base set grows slightly: 420 adds index 20, and 421 to 449 add 19 and 20.
    if (v == 420) return index == 20;
    if (v >= 421) return index == 19 || index == 20;
    return false;
}

}  // namespace

std::u16string OptionNameV6(std::u16string_view name) {
    // A name must have something before the ending: "loCatchLeaksV6" becomes "loCatchLeaks", while
    // "V6" alone stays as it is.
    if (name.size() > 2) {
        const std::u16string_view tail = name.substr(name.size() - 2);
        if ((tail[0] == u'V' || tail[0] == u'v') && tail[1] == u'6') return std::u16string(name.substr(0, name.size() - 2));
    }
    return std::u16string(name);
}

// Shared last step of the stream and INI readers, which first gather the release-6 sets in s. It
// overwrites the options concerned, so values set earlier under the same names are lost.
void TEmberModuleOptions::ApplyOptionSetsV6(const TOptionSetsV6& s) {
    // Type 0 stands for no dialog class; a number above 3 leaves the option as it is.
    switch (s.DialogType) {
        case 0: SetString(u"ExceptionDialogType", u""); break;
        case 1: SetString(u"ExceptionDialogType", u"TMessageBoxDialog"); break;
        case 2: SetString(u"ExceptionDialogType", u"TMSClassicDialog"); break;
        case 3: SetString(u"ExceptionDialogType", u"TEmberLogDialog"); break;
        default: break;
    }
    // Comes after the switch, so the detailed mode wins over the stored dialog type.
    if (Bit(s.Dialog, kDetailedMode)) SetString(u"ExceptionDialogType", u"TEmberLogDetailedDialog");

    static constexpr std::u16string_view kMail[] = {u"", u"TELMailSimpleMAPISender", u"TELMailSMTPClientSender",
                                                    u"TELMailSMTPServerSender"};
    // Modes 1 and 2 share one sender class; the difference between them is carried by WebSSL, set
    // below for mode 2.
    static constexpr std::u16string_view kWeb[] = {u"",
                                                   u"TELHTTPSender",
                                                   u"TELHTTPSender",
                                                   u"TELFTPSender",
                                                   u"TELTrackerBugZillaSender",
                                                   u"TELTrackerFogBugzSender",
                                                   u"TELTrackerMantisSender"};
    // A number outside its table counts as no sender, so damaged data cannot index past the end.
    const std::u16string_view mail = s.EMailMode >= 0 && s.EMailMode < 4 ? kMail[s.EMailMode] : u"";
    const std::u16string_view web = s.WebMode >= 0 && s.WebMode < 7 ? kWeb[s.WebMode] : u"";
    SetBool(u"WebSSL", s.WebMode == 2);
    std::u16string senders(mail);
    // The separator is added when both parts exist: mail mode 2 with web mode 3 gives
    // "TELMailSMTPClientSender;TELFTPSender", web mode 3 alone "TELFTPSender".
    if (!mail.empty() && !web.empty()) senders += u';';
    senders += web;
    SetString(u"SenderClasses", senders);

    for (std::size_t n = 0; n < kLogOptions.size(); ++n) SetBool(kLogOptions[n], Bit(s.Log, n));
    for (std::size_t n = 0; n < kSendOptions.size(); ++n) SetBool(kSendOptions[n], Bit(s.Send, n));
    for (std::size_t n = 0; n < kDialogOptions.size(); ++n)
        if (n != kDetailedMode) SetBool(kDialogOptions[n], Bit(s.Dialog, n));
    for (std::size_t n = 0; n < kBehaviourOptions.size(); ++n) SetBool(kBehaviourOptions[n], Bit(s.Behaviour, n));

    for (std::size_t n = 0; n < kLeakOptions.size(); ++n) {
        const std::u16string name = OptionNameV6(kLeakOptions[n]);
        SetBool(name, Bit(s.Leaks, n));
        // The first leak bit controls two current options, the leak search itself and the debug
        // mode.
        if (n == 0) SetBool(u"loEnableMMDebugMode", Bit(s.Leaks, 0));
    }
    // From here to the render methods the values are fixed and not taken from the sets, so the
    // result does not depend on what these options held before.
    SetBool(u"loOnlyUnderIDE", false);
    SetBool(u"loZeroFreedMemory", true);
    SetBool(u"loShareMM", false);
    SetBool(u"loAttemptToUseSharedMM", false);
    SetInt(u"loMaxLeaks", 1024);
    SetUnsigned(u"csoAllowedRenderMethods", 8);
    SetUnsigned(u"csoDisabledRenderMethods", 0xFFFFFFFEu);

    // Stops before the last name, whose bit 4 is written straight to the store in the next
    // statement.
    for (std::size_t n = 0; n + 1 < kCallStackOptions.size(); ++n) SetBool(kCallStackOptions[n], Bit(s.CallStack, n));
    WriteOptionBool(u"csoDoNotStoreProcNames", Bit(s.CallStack, 4));
    WriteOptionBool(u"cfoReduceFileSize", Bit(s.CompiledFile, 0));

    const auto& show = ShowOptions();
    for (std::size_t n = 0; n < show.size(); ++n) SetBool(show[n], Bit(s.Show, n));
}

// The stream has no field names or tags, so the order of the reads and their version conditions
// are the format itself. Skipping or adding one read misplaces everything after it. Read errors go
// up to LoadFromStream, which resets the options.
void TEmberModuleOptions::ReadOptionsStreamV6(TStream& stream) {
    TV6Reader r(stream);
    const std::uint16_t v = FVersion;
    TOptionSetsV6 s;
    SetBool(u"ActivateEmberLog", r.Flag());
    SetBool(u"ActivateFilters", r.Flag());
    s.Log = r.Byte();
    if (v < 500) {
        // Before 450 the lowest bit has the opposite meaning and is flipped, so a stored 1
        // switches the dialog off there, while from 450 to 499 a stored 0 does. Otherwise the
        // initial DialogType stays.
        std::uint8_t d = r.Byte();
        if (v < 450) d ^= 1;
        if (d == 0) s.DialogType = 0;
    }
    SetBool(u"AppendLogs", r.Flag());
    if (v >= 450 && v < 500) {
        // The flags come in the order of bits 2, 4 and 0, so these three lines must not be sorted
        // by bit number.
        PutBit(s.Send, 2, r.Flag());
        PutBit(s.Send, 4, r.Flag());
        PutBit(s.Send, 0, r.Flag());
    }
    if (v >= 401) {
        SetBool(u"SaveLogFile", r.Flag());
        std::uint8_t tab = r.Byte();
        // Before version 6000 the number now used for ftProcesses meant the CPU tab.
        if (v < 6000 && tab == ftProcesses) tab = ftCPU;
        SetInt(u"ForegroundTab", tab);
    }
    if (v >= 403 && v < 500) PutBit(s.Dialog, 6, r.Flag());
    // Kept aside until the customised texts have been read, since their loop may fill the same
    // slot.
    std::u16string freezeMessage;
    if (v >= 420) {
        SetBool(u"FreezeActivate", r.Flag());
        std::int32_t timeout = r.Int();
        // Versions 420 and 421 store a value a thousand times larger: 90000 becomes 90, and the
        // division drops a remainder.
        if (v < 422) timeout /= 1000;
        SetInt(u"FreezeTimeout", timeout);
        if (v < 6000) freezeMessage = r.Legacy();
        if (v >= 450) SetString(u"SMTPFrom", r.Legacy());
        SetString(u"SMTPHost", r.Legacy());
    }
    if (v >= 450) SetInt(u"SMTPPort", r.Word());
    if (v >= 421) {
        SetString(u"SMTPUserID", r.Legacy());
        SetString(u"SMTPPassword", r.Legacy());
        SetInt(u"TerminateBtnOperation", r.Byte());
    }
    // These versions have a separate flag for the button, which overrides the operation read
    // before. From 6000 on the left side is false, so no byte is consumed.
    if (v < 6000 && !r.Flag()) SetInt(u"TerminateBtnOperation", tbNone);
    SetInt(u"ErrorsNumberToSave", r.Int());
    SetInt(u"ErrorsNumberToShowTerminateBtn", r.Int());
    SetString(u"EMailAddresses", r.Legacy());
    SetString(u"EMailSubject", r.Legacy());
    s.EMailMode = r.Byte();
    // Before 450 the mode tells merely whether mail is sent. The way is chosen by the SMTP host,
    // so that has to be read earlier: mode 1 without a host, mode 2 with one.
    if (v < 450 && s.EMailMode != 0) s.EMailMode = GetString(u"SMTPHost").empty() ? 1 : 2;
    // The set takes four bytes before version 500, five up to 5999 and six from 6000 on, where its
    // 48 bits match the current items directly.
    const std::uint64_t stored = r.Bits(v < 500 ? 4 : v >= 6000 ? 6 : 5);
    s.Show = v >= 6000 ? stored : WidenShowSet(stored, v);
    // The value is not used, but its byte must be taken to reach the output path.
    if (v < 450) r.Byte();
    SetString(u"OutputPath", r.Legacy());
    if (v >= 500) {
        s.WebMode = r.Byte();
        SetString(u"WebURL", r.Legacy());
        SetString(u"WebUserID", r.Legacy());
        SetString(u"WebPassword", r.Legacy());
        SetInt(u"WebPort", r.Int());
        SetString(u"AttachedFiles", r.Legacy());
        s.Send = r.Word();
        // Bit 9, the computer name in the file name, does not apply before 6000 and is cleared
        // whatever the word holds.
        if (v < 6000) PutBit(s.Send, 9, false);
        // The older single byte has no room for bits 8 and 9, so the screenshot option and the
        // custom button are off for it.
        s.Dialog = v < 6000 ? r.Byte() : r.Word();
        SetInt(u"AutoCloseDialogSecs", r.Int());
        SetString(u"SupportURL", r.Legacy());
        SetString(u"HTMLLayout", r.Legacy());
        s.CallStack = r.Byte();
        // Older streams have no such choice; for them csoDoNotStoreProcNames is switched on.
        if (v < 6000) PutBit(s.CallStack, 4, true);
        if (v < 6000) {
            s.Behaviour = r.Byte();
        } else {
            s.Behaviour = r.Word();
            s.Leaks = r.Byte();
        }
        SetInt(u"AutoCrashOperation", r.Byte());
        SetInt(u"AutoCrashNumber", r.Int());
        SetInt(u"AutoCrashMinutes", r.Int());
    }
    if (v >= 6000) {
        s.CompiledFile = r.Byte();
        s.DialogType = r.Byte();
        SetString(u"ProxyURL", r.Legacy());
        SetString(u"ProxyUserID", r.Legacy());
        SetString(u"ProxyPassword", r.Legacy());
        SetInt(u"ProxyPort", r.Word());
        // The list is in stream order. The names are option names as spelled in the option table,
        // so neither order nor spelling may be tidied up.
        for (auto name : {u"TrakerUserID", u"TrakerPassword", u"TrakerAssignTo", u"TrakerProject", u"TrakerCategory",
                          u"TrakerTrialID", u"ZipPassword"})
            SetString(name, r.Legacy());
    }
    // The filter records.
    FExceptionsFilters->Clear();
    // The smallest record has two empty strings of four bytes each, which makes 8. From version
    // 6000 on, the active flag and four further bytes raise it to 13.
    const std::int32_t filters = r.Count(v >= 6000 ? 13 : 8);
    for (std::int32_t i = 0; i < filters; ++i) {
        TEmberExceptionFilter f;
        f.Active = v >= 6000 ? r.Flag() : true;
        f.ExceptionClassName = r.Legacy();
        f.ExceptionMessage = r.Legacy();
        if (v < 6000) {
            f.ExceptionType = fetUnhandled;
            // Old filters have no dialog field: one with a replacement message shows it in a
            // message box, one without shows no dialog.
            f.DialogType = f.ExceptionMessage.empty() ? u"" : u"TMessageBoxDialog";
            f.HandlerType = fhtNone;
            f.ActionType = fatNone;
        } else {
            f.ExceptionType = static_cast<TFilterExceptionType>(r.Byte());
            static constexpr std::u16string_view kDialogs[] = {u"", u" ", u"TMessageBoxDialog", u"TMSClassicDialog",
                                                               u"TEmberLogDialog"};
            const std::uint8_t kind = r.Byte();
            // Kind 1 gives a single blank, which is a different value from the empty text of kind
            // 0; unknown kinds also become empty.
            f.DialogType = kind < 5 ? kDialogs[kind] : u"";
            f.HandlerType = static_cast<TFilterHandlerType>(r.Byte());
            f.ActionType = static_cast<TFilterActionType>(r.Byte());
        }
        FExceptionsFilters->Add(f);
    }
    SetString(u"EMailMessage", r.Legacy());
    for (std::size_t i = 0; i < 158; ++i) {
        // This read stands before the inclusion test because the extra string is present even in
        // versions that do not hold text 68.
        if (i == 68 && v < 6000) r.Legacy();  // a string of the format that is not used
        if (TextIncluded(i, v)) FCustomizedTexts[i] = r.Legacy();
    }
    if (v >= 6000) SetString(u"TextsCollection", r.Legacy());
    // Before version 500 the send dialog's texts are read back under their
    // older names: store them there too.
    if (v < 500)
        for (std::size_t i = mtSendDialog_Caption; i <= mtSendDialog_Sending; ++i)
            WriteOptionString(u"mtSMTP" + std::u16string(kMessageTypeNames[i].substr(6)), FCustomizedTexts[i]);
    // An empty message does not replace the text already in the slot.
    if (!freezeMessage.empty()) FCustomizedTexts[mtException_AntiFreeze] = freezeMessage;
    FNeedUpdate = true;
    ApplyOptionSetsV6(s);
}

void TEmberModuleOptions::ConvertOptionsIniV6(TInMemIniFile& ini) {
    TNameValueStorage& store = *FStorage;
    // The short numbers are brought to four digits: 600 becomes 6000, 601 becomes 6001 and 602
    // becomes 6002. This must precede the version comparisons below, which would otherwise take
    // them for old versions.
    if (FVersion >= 600 && FVersion <= 602) FVersion = static_cast<std::uint16_t>(FVersion % 600 + 6000);
    WriteOptionInt(kVersionKey, FVersion);
    const std::u16string section(kOptionsSection);
    auto readInt = [&](std::u16string_view key, std::int32_t byDefault) { return ini.ReadInteger(section, key, byDefault); };
    TOptionSetsV6 s;
    s.EMailMode = readInt(u"Email Send Options", 0);
    // The same rule as in the stream reader: the SMTP host decides between modes 1 and 2.
    if (FVersion < 450 && s.EMailMode != 0) s.EMailMode = GetString(u"SMTPHost").empty() ? 1 : 2;
    s.WebMode = readInt(u"WebSendMode", 0);
    s.DialogType = readInt(u"ExceptionDialogType", 2);
    auto readSet = [&](auto names, std::uint64_t& set) {
        for (std::size_t n = 0; n < names.size(); ++n) {
            // A missing key reads as -1 and, like other numbers except 0 and 1, leaves the bit at
            // its initial value.
            const std::int32_t value = readInt(OptionNameV6(names[n]), -1);
            if (value == 1) PutBit(set, n, true);
            if (value == 0) PutBit(set, n, false);
        }
    };
    readSet(kLogOptions, s.Log);
    readSet(ShowOptions(), s.Show);
    readSet(kSendOptions, s.Send);
    readSet(kCallStackOptions, s.CallStack);
    readSet(kBehaviourOptions, s.Behaviour);
    readSet(kLeakOptions, s.Leaks);
    const std::int32_t reduce = readInt(u"cfoReduceFileSize", -1);
    if (reduce == 1) PutBit(s.CompiledFile, 0, true);
    if (FVersion >= 500) {
        readSet(kDialogOptions, s.Dialog);
    } else {
        // Sections before version 500 lack the dialog set. Two older keys stand in for it, and
        // edoShowExceptionDialog=0 overrides the dialog type read above.
        const std::int32_t checked = readInt(u"edoSendEmailChecked", -1);
        if (checked == 1) PutBit(s.Dialog, 0, true);
        if (readInt(u"edoShowExceptionDialog", -1) == 0) s.DialogType = 0;
    }
    // The customised texts under their current names.
    TStringListLowLevel lines;
    ini.ReadSectionValues(section, lines);
    for (std::size_t i = 0; i < 158; ++i) {
        const std::u16string name(kMessageTypeNames[i]);
        // For these seven texts the first six letters are replaced, so a name such as
        // mtSendDialog_Caption is looked up as mtSMTPDialog_Caption.
        const std::u16string stored =
            FVersion < 500 && i >= 110 && i <= 116 ? u"mtSMTP" + name.substr(6) : name;
        // A negative count means that the text is absent or was already converted, as the loop
        // itself writes -1 after taking a text over.
        if (readInt(u"Count " + stored, -1) < 0) continue;
        const std::u16string text = ReadMultiLineValue(lines, u"Count " + stored, stored, u"");
        store.SetValueAndNotify(name, text);
        ini.WriteInteger(section, u"Count " + stored, -1);
        ini.WriteString(section, name, EscapeConfigValue(text));
    }
    ApplyOptionSetsV6(s);

    // The filters of the section, in whatever form it holds them, survive
    // the purge below in the current form.
    FExceptionsFilters->Assign(&store);
    // Keys a new object knows, written with zero values.
    std::unordered_set<std::u16string> known;
    {
        // A scratch object supplies the list of valid names; its zero values are not copied to
        // this object.
        auto zero = CreateObject<TEmberModuleOptions>(u"");
        for (const TOptionDescriptor& d : OptionTable()) {
            if (d.Key.empty()) continue;
            zero->WriteOptionString(d.Key, u"0");
        }
        zero->FNeedUpdate = true;
        TNameValueStorage& z = zero->GetStorage();
        for (std::int32_t i = 0; i < z.Count(); ++i) {
            std::u16string k = z.GetName(i);
            // Names are compared in lower case here and in the purge below; both sides must be
            // folded alike or valid options would be deleted.
            for (char16_t& c : k)
                if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
            known.insert(std::move(k));
        }
    }
    // Goes backwards so that deleting an entry does not move those still to be visited. The test
    // inside covers a deletion that shortens the store by more than one entry.
    for (std::int32_t i = store.Count() - 1; i >= 0; --i) {
        if (i >= store.Count()) continue;
        std::u16string k = store.GetName(i);
        for (char16_t& c : k)
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        // Removes what no current option uses, such as leftover release-6 keys.
        if (!known.contains(k)) store.Delete(i);
    }
    // Puts the filters saved above back into the store. It has to follow the purge, which would
    // delete their keys as unknown.
    store.Assign(FExceptionsFilters.get());
}

}  // namespace tolvane::errorreport
