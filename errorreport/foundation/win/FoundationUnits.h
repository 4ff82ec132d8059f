// The exception-reporting foundation's units in their start order, for the
// unit table of each deliverable (stop steps run in reverse order). Every
// step with a text runs through SafeExec, so pass &SafeExec as the table's
// step runner:
//   constexpr auto kUnits = tolvane::JoinUnitTables(errorreport::kFoundationUnits, kConverterUnits);
//   __attribute__((init_priority(101))) tolvane::TProgramUnits gUnits(kUnits, &errorreport::SafeExec);
// A unit whose work comes with a later part of the facility already has its
// place and step texts here; its steps are filled in where the unit is built.
// The steps before EMemLeaks allocate nothing through the memory manager.
#pragma once

#include "EAppType.h"
#include "EBaseInternalError.h"
#include "ECompatibility.h"
#include "EConfigWin.h"
#include "ECore.h"
#include "EDLLs.h"
#include "EHook.h"
#include "EEncrypt.h"
#include "EInternalDebug.h"
#include "ELowLevel.h"
#include "EMemLeaks.h"
#include "EResLeaks.h"
#include "EStrConstsSteps.h"
#include "EStackTracing.h"
#include "ETypes.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

inline constexpr TUnitEntry kFoundationUnits[] = {
    {"ETypes", &ETypesStart, &ETypesStop},
    {"EDLLs", &EDLLsStart, &EDLLsStop},
    {"EConsts"},  // its byte-order marks are compile-time constants
    {"ELowLevel", &ELowLevelStart, &ELowLevelStop, u"ELowLevel.Init", u"ELowLevel.Done", &ELowLevelClearErrorHook,
     &ELowLevelClearErrorHook},
    {"EStackTracing", &EStackTracingStart, nullptr, u"EStackTracing.Init"},
    {"EMemLeaks", &EMemLeaksStart, &EMemLeaksStop, u"EMemLeaks.Init", u"EMemLeaks.Done"},
    {"EStrConsts", &EStrConstsStart, &EStrConstsStop},  // directly, not through SafeExec
    {"EAppType", &EAppTypeStart, &EAppTypeStop, u"EAppType|Init", u"EAppType|Done", &EAppTypeInstallHandler,
     &EAppTypeRestoreHandler},
    {"EHook", &EHookStart, &EHookStop, u"EHook.Init", u"EHook.Done"},
    {"EResLeaks", &EResLeaksStart, &EResLeaksStop, u"EResLeaks.Init", u"EResLeaks.Done"},
    // Here start the compatibility, encoding, option-store and tool units.
    {"ECompatibility", nullptr, &ECompatibilityStop, {}, u"ECompatibility.Done"},
    {"ETools"},
    {"EMLang"},
    {"EEncoding"},
    {"EZLib"},
    {"EHash"},
    {"EEncrypt", &EEncryptStart, &EEncryptStop},  // directly, not through SafeExec
    {"EInfoFormat"},
    {"EConfig", &EConfigStart, &EConfigStop},  // directly, not through SafeExec
    {"ECore", &ECoreStart, &ECoreStop, u"ECore.Init", u"ECore.Done", &ECoreInstallHandler, &ECoreRestoreHandler},
    {"EBase", &EBaseStart},
    {"EInternalDebug", &EInternalDebugStart, &EInternalDebugStop},
};

}  // namespace tolvane::errorreport
