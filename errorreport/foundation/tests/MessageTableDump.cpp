// Writes the message table as built, one row a line in UTF-8, for the test
// that compares it with an independent transcription (MessageTable.txt):
// group headers, texts (ordinal, name, group, label, default text), show
// options and variable descriptions, tab-separated, with carriage return,
// line feed, tab and backslash written as the escapes r, n, t and a second
// backslash after a backslash.
#include <cstdio>
#include <string>

#include "EStrConsts.h"
#include "UnicodeText.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

std::string Field(std::u16string_view text) {
    std::string out;
    for (char c : Utf16ToUtf8(text)) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out;
}

void Line(const std::string& line) { std::fwrite((line + "\n").data(), 1, line.size() + 1, stdout); }

}  // namespace

int main() {
    BuildMessageTable();
    std::u16string_view group;
    for (const EMsgsRec& entry : MessageLabels()) {
        if (entry.No < 0) {
            group = entry.Msg;
            Line("group\t" + Field(group));
            continue;
        }
        const auto type = static_cast<TMessageType>(entry.No);
        Line("text\t" + std::to_string(entry.No) + "\t" + Field(MessageTypeName(type)) + "\t" + Field(group) + "\t" +
             Field(entry.Msg) + "\t" + Field(DefaultMessageText(type)));
    }
    for (const EShowOptionRec& option : ShowOptionLabels())
        Line("show\t" + Field(option.Option) + "\t" + Field(option.PropName));
    for (const UnicodeString& text : VariableDescriptions()) Line("var\t" + Field(text));
    FreeMessageTable();
    return 0;
}
