/*
 * Walks the table with one counter, raised only after a start returns, so stopping unwinds just
 * the units that started.
 */
#include "UnitTable.h"

namespace tolvane {

void TUnitRunner::StartAll() {
    while (started_ < units_.size()) {
        const TUnitEntry& unit = units_[started_];
        if (unit.start) unit.start();
        ++started_;
    }
}

void TUnitRunner::StopAll() {
    while (started_ > 0) {
        --started_;
        const TUnitEntry& unit = units_[started_];
        if (unit.stop) unit.stop();
    }
}

}  // namespace tolvane
