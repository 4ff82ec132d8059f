// The message table's unit steps (EStrConsts), run directly by the unit
// table, not through SafeExec. The start step chains the table's rebuild and
// release into the leak check's begin and end hooks (so that the leak report
// made after every unit stopped still finds its texts, and the table is not
// itself reported) and then builds the table; the stop step frees it.
#pragma once

namespace tolvane::errorreport {

void EStrConstsStart();
void EStrConstsStop();

}  // namespace tolvane::errorreport
