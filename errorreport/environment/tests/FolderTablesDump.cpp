// Prints the CSIDL and known-folder name tables, one row a line, for the
// check against the Windows SDK headers (check_folder_tables.py).
#include <cstdio>

#include "ESysInfoVariables.h"
#include "UnicodeText.h"

using namespace tolvane::errorreport;

int main() {
    for (const auto& row : kCSIDLNames)
        std::printf("CSIDL %s %u\n", tolvane::Utf16ToUtf8(row.Name).c_str(), row.Value);
    for (const auto& row : kKnownFolderNames)
        std::printf("FOLDERID %s %s\n", tolvane::Utf16ToUtf8(row.Name).c_str(),
                    tolvane::Utf16ToUtf8(GuidToText(row.Value)).c_str());
    return 0;
}
