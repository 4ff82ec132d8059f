// Writes option files on the build machine's disk for the independent
// checker check_option_files.py:
//   save <utf16-file> <ansi-file>  SaveToFile in both encodings; prints every
//                                  stored pair as name and value in
//                                  hexadecimal UTF-8
//   section <file>                 SaveOptionsToFile (defaults left out)
//   merge <file> <closing tag>     a new "Exception Log" section merged into
//                                  a host file through the in-memory INI file
//   hostile <host.ini> <system.ini>
//                                  names and values that try to add keys,
//                                  comments or sections: merged into the host
//                                  file through the in-memory INI file (prints
//                                  the number of keys written and of those it
//                                  refuses), and given to
//                                  the system writer (prints "refused" for
//                                  each one it refuses)
//   load <file>                    LoadFromFile; prints every option as
//                                  Property=value (CR, LF and "\" escaped as
//                                  \r, \n, \\), the texts as T<index>=, the
//                                  filters, or "error=" and the load error
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "EClassesIniFile.h"
#include "EClassesOptions.h"
#include "EStrConsts.h"
#include "Exception.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// Runs one command per call against a fresh options object: the command word and the exact
// argument count pick a branch, a branch that completes returns 0, and anything else ends at the
// usage text with 2. The save and section commands start from the values of Fill, load takes its
// values from a file, and merge and hostile leave the options object alone and work on INI files.
// Hex turns text into hexadecimal UTF-8, so a line break in a value cannot split an output line,
// and gives "-" for empty text so that the column is never blank.
std::string Hex(std::u16string_view text) {
    std::string out;
    for (unsigned char c : Utf16ToUtf8(text)) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out.empty() ? "-" : out;
}

// Each value strains a different part of the file formats: characters outside ASCII, quotes, "&"
// and "=" inside a URL, a CR LF pair, and a backslash as the last character. The three passwords
// and the underscore name go through the same store as the ordinary options.
void Fill(TEmberModuleOptions& options) {
    options.SetInt(u"FreezeTimeout", 90);
    options.SetString(u"ExceptionDialogType", u"TEmberLogDialog");
    options.SetString(u"SupportURL", u"http://example.org/caf\u00E9?a=1&b=\"2\"");
    options.SetString(u"EMailMessage", u"line one\r\nline -- two\\");
    options.SetBool(u"loSaveProcessesSection", true);
    options.SetNamedString(u"_RunTime", u"never saved");
    options.SetString(u"ZipPassword", u"S3cretZip");
    options.SetString(u"SMTPPassword", u"S3cretSmtp");
    options.SetString(u"SendMantisProxyPassword", u"S3cretMantis");
    options.SetCustomizedText(mtDialog_Caption, u"Fehler \u00FC");
}

}  // namespace

int main(int argc, char** argv) {
    BuildMessageTable();
    const std::string command = argc > 1 ? argv[1] : "";
    auto options = CreateObject<TEmberModuleOptions>(u"Midlark.exe");
    // The count includes the program name and the command, so 4 means two operands. A wrong count
    // matches no branch and reaches the usage text.
    if (command == "save" && argc == 4) {
        Fill(*options);
        // The flag picks the encoding, false for the UTF-16 file and true for the ANSI file. Both
        // are saved from the same object, so the one list of pairs printed below serves to check
        // both.
        options->SaveToFile(Utf8ToUtf16(argv[2]), false);
        options->SaveToFile(Utf8ToUtf16(argv[3]), true);
        TNameValueStorage& store = options->GetStorage();
        for (std::int32_t i = 0; i < store.Count(); ++i)
            std::printf("%s %s\n", Hex(store.GetName(i)).c_str(), Hex(store.GetValue(i)).c_str());
        return 0;
    }
    if (command == "section" && argc == 3) {
        Fill(*options);
        options->SaveOptionsToFile(Utf8ToUtf16(argv[2]), true);
        return 0;
    }
    if (command == "merge" && argc == 4) {
        TInMemIniFile ini(Utf8ToUtf16(argv[2]), u"", u"", u"", u"Exception Log", Utf8ToUtf16(argv[3]));
        // Erasing first keeps keys of an older section from surviving beside the new ones. The
        // writes change the copy in memory, and UpdateFile comes last to put the result in the
        // host file.
        ini.EraseSection(u"Exception Log");
        ini.WriteString(u"Exception Log", u"EmberLog Version", u"7001");
        ini.WriteString(u"Exception Log", u"Text", u"\"caf\u00E9 <b> 50%\"");
        ini.UpdateFile();
        return 0;
    }
    if (command == "hostile" && argc == 4) {
        // Name and value can be harmless apart and still form a section line together: "[Injected"
        // with "1]" joins to "[Injected=1]". Other pairs carry their own line breaks, or start the
        // name with a comment sign, a bracket or a space.
        const std::u16string entries[][2] = {
            {u"NL", u"line1\nInjected=1"},          {u"V", u"x\r\n[Injected]\r\nInjected=1"},
            {u"[Injected]", u"1"},                 {u"[Injected", u"1]"},
            {u";Injected", u"1"},                  {u" [Injected", u"1"},
            {u" Lead", u"1"},                      {u"K\r\nInjected", u"1"},
            {u"C", u"x\r\n;Injected=1"},           {u"#K", u"1"},
        };
        int written = 1, iniRefused = 0;  // the version line is written first
        {
            // The inner scope ends the life of the INI object before the counts are printed and
            // before the system writer starts on the second file.
            TInMemIniFile ini(Utf8ToUtf16(argv[2]), u"", u"", u"", u"Exception Log", u"");
            ini.EraseSection(u"Exception Log");
            ini.WriteString(u"Exception Log", u"EmberLog Version", u"7001");
            for (const auto& e : entries) {
                // Only EConvertError counts as a refusal; another kind of exception leaves main,
                // so an unexpected failure is not counted as one. After the loop the two counts
                // add up to 11, the version line and ten pairs.
                try {
                    ini.WriteString(u"Exception Log", e[0], e[1]);
                    ++written;
                } catch (const EConvertError&) {
                    ++iniRefused;
                }
            }
            // Here the section name carries the brackets and line breaks. The write is in neither
            // count and stands outside the try block, so it has to return without throwing.
            ini.WriteString(u"X]\r\nInjected=1\r\n[Y", u"K", u"v");
            ini.UpdateFile();
        }
        std::printf("%d %d\n", written, iniRefused);
        IOptionFiles& files = OptionFiles();
        // These two writes must be accepted, hence no try block: "=", ";" and brackets in the
        // middle of a value start nothing new, and the second name only has spaces around it.
        files.WriteIniValue(Utf8ToUtf16(argv[3]), u"S", u"K", u"plain = value; [x]");
        files.WriteIniValue(Utf8ToUtf16(argv[3]), u"S", u"  Lead ", u"2");
        // Section, key and value of each write. The key "Injected=1" with the value "1" would give
        // the line "Injected=1=1", which a reader splitting at the first "=" takes for the key
        // "Injected".
        const std::u16string refused[][3] = {
            {u"S", u"NL", u"line1\nInjected=1"}, {u"S", u"NL", u"line1\r\n[Injected]"}, {u"S", u"[Injected]", u"1"},
            {u"S", u";K", u"1"},                 {u"S", u"Injected=1", u"1"},        {u"S]\r\n[Injected", u"K", u"1"},
        };
        for (const auto& r : refused) {
            try {
                files.WriteIniValue(Utf8ToUtf16(argv[3]), r[0], r[1], r[2]);
            } catch (const EConvertError&) {
                std::printf("refused\n");
            }
        }
        return 0;
    }
    if (command == "load" && argc == 3) {
        // The backslash is escaped too, so that a real line feed (printed as \n) differs from a
        // backslash followed by "n" (printed as \\n). Going byte by byte works because in UTF-8
        // these three characters never occur inside a longer sequence.
        auto line = [](std::u16string_view name, std::u16string_view value) {
            std::string v;
            for (char c : Utf16ToUtf8(value)) {
                if (c == '\r') v += "\\r";
                else if (c == '\n') v += "\\n";
                else if (c == '\\') v += "\\\\";
                else v += c;
            }
            std::printf("%s=%s\n", Utf16ToUtf8(name).c_str(), v.c_str());
        };
        // A load error becomes one more output line and the dump still follows, showing what the
        // object holds after the failed load.
        try {
            options->LoadFromFile(Utf8ToUtf16(argv[2]));
        } catch (const ELoadOptionsError& e) {
            line(u"error", e.Message());
        }
        for (const TOptionDescriptor& d : OptionTable()) {
            // Either flag alone is enough to leave an option out, as is an empty property name.
            if (d.Property.empty() || (d.Flags & (ofField | ofComputed))) continue;
            switch (d.Type) {
                case otBoolean: line(d.Property, options->GetBool(d.Property) ? u"1" : u"0"); break;
                case otInteger:
                case otEnum: line(d.Property, Utf8ToUtf16(std::to_string(options->GetInt(d.Property)))); break;
                case otString: line(d.Property, options->GetString(d.Property)); break;
                default:
                    // The remaining types are read as unsigned numbers. An exception here costs
                    // only this option its value, and the rest of the table is still printed.
                    try {
                        line(d.Property, Utf8ToUtf16(std::to_string(options->GetUnsigned(d.Property))));
                    } catch (const Exception&) {
                        line(d.Property, u"range error");
                    }
            }
        }
        line(u"Version", Utf8ToUtf16(std::to_string(options->Version())));
        // Read from the store by name, so these two lines show the stored text and not a converted
        // value.
        line(u"cfoReduceFileSize", options->GetStorage().GetValueByName(u"cfoReduceFileSize"));
        line(u"csoDoNotStoreProcNames", options->GetStorage().GetValueByName(u"csoDoNotStoreProcNames"));
        // The index is cast to the message type, so the types have to be numbered from 0 without
        // gaps.
        for (std::size_t i = 0; i < kMessageTypeCount; ++i)
            line(u"T" + Utf8ToUtf16(std::to_string(i)), options->GetCustomizedText(static_cast<TMessageType>(i)));
        auto& filters = options->ExceptionsFilters();
        line(u"Filters", Utf8ToUtf16(std::to_string(filters.Count())));
        for (std::int32_t i = 0; i < filters.Count(); ++i) {
            const auto& f = filters.Item(i);
            line(u"Filter" + Utf8ToUtf16(std::to_string(i)),
                 std::u16string(f.Active ? u"1" : u"0") + u"|" + f.ExceptionClassName + u"|" + f.ExceptionMessage +
                     u"|" + Utf8ToUtf16(std::to_string(f.ExceptionType)) + u"|" + f.DialogType + u"|" +
                     Utf8ToUtf16(std::to_string(f.HandlerType)) + u"|" + Utf8ToUtf16(std::to_string(f.ActionType)));
        }
        return 0;
    }
    std::fprintf(stderr, "usage: option-files-tool save|section|merge ...\n");
    return 2;
}
