// The platform-free part of the application-type unit (EAppType): the names
// of the application types that adapter units register ("Console", "VCL",
// "CLX", "CGI"), the start and stop callbacks that run when exception
// handling is switched on and off, and the answer a message box gives in a
// console program without asking. Used by the framework adapter, the
// exception manager's bootstrap and the low-level message box.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvane::errorreport {

// Appends Name; an empty Name is an assertion failure.
void AddApplicationType(std::u16string_view name);
// True for an empty Name, else when Name was registered (exact comparison).
bool HasApplicationType(std::u16string_view name);
bool IsCGIApplication();
bool IsCLXApplication();

// Callbacks run when exception handling is switched on (OnStart) and off
// (OnStop); either may be nil.
using TActivationProc = void (*)();
// Appends the pair; when handling is already on, OnStart runs at once.
void RegisterActivationHandlers(TActivationProc onStart, TActivationProc onStop);
// Marks handling on and runs every OnStart in registration order.
void RunActivationHandlers();
// Marks handling off, runs every OnStop from the last pair to the first and
// forgets the pairs (they must be registered again).
void RunDeactivationHandlers();
bool ActivationHandlersActive() noexcept;

// Forgets the application types and the activation pairs and gives their
// memory back (the unit's stop step).
void ReleaseApplicationLists() noexcept;

// The button a console program's message box answers without asking: the
// default button of the button type (Flags and $F) chosen by the
// default-button bits (MB_DEFBUTTON2 $100, MB_DEFBUTTON3 $200).
int ConsoleMessageBoxAnswer(std::uint32_t flags) noexcept;

}  // namespace tolvane::errorreport
