// The ".el" log file on disk (unit ELogManager, Win32 part): the dialogs'
// log step opens the file named by the options, changes it through TLogFile
// and saves it. Opening normalises the name and lets the options
// environment move it to an accessible place; saving creates the folder and
// the file when missing and cuts the file after the written entries.
#pragma once

#include <string>
#include <string_view>

#include "ELogManager.h"

namespace tolvane::errorreport {

// Sets the log's file name (normalised, variables expanded, made accessible
// for reading, and for writing unless ReadOnly) and loads the file when it
// exists; a missing file gives an empty log. EFOpenError when an existing
// file cannot be read.
void OpenLogFile(TLogFile& log, std::u16string_view fileName, bool readOnly);
// Writes the log to its file. EFCreateError for a log opened read-only, one
// without a file name, or a file that cannot be created or written.
void SaveLogFile(const TLogFile& log);

}  // namespace tolvane::errorreport
