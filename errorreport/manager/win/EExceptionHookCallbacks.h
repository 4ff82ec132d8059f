// Faults inside system callbacks (unit EExceptionHook). The system calls a
// hook procedure, a timer's callback or a library's entry point inside guard
// frames of its own that end, without a word, every fault the callback lets
// out; the facility reports them as the unhandled faults they are for the
// user. Where the system has a switch for such a guard (the user-mode callback
// filter, the timer-callback exception suppression), activation turns it off.
// Where it has none (the loader's guard around a library's entry point) or
// does not honour it (Wine honours neither), the hooks' first-chance handler
// arms the guard frames that the exception would reach: for as long as such
// a guard's record lives, its handler is one of ours, which hands the armed
// exception to the unhandled-exception filter when the search for a handler
// reaches it (nothing nearer handled it) and passes everything else to the
// guard's own handler. A system routine's guard over its own work (a probe
// of memory) is never armed. The guard records read from the thread's
// exception list are Wine's, in both builds: on Windows x64 the system's
// guards are table-based and the list holds none.
#pragma once

#include <windows.h>

#include <cstddef>

namespace tolvane::errorreport {

// With Report the system's switches are turned off where it has them, so
// that faults of callbacks reach the unhandled-exception filter; without, the
// switches turned off are turned on again.
// The system's routines for the switches are looked up once, on the first
// call or by BindSystemCallbackFilters, which an installer that calls this
// under its lock calls before (the look-up takes the loader lock).
void SetSystemCallbackFilters(bool report) noexcept;
void BindSystemCallbackFilters() noexcept;

// At the first chance of Record, raised at Context in the calling thread
// and reported by the facility: arms the guard frames that would end it.
void ArmCallbackGuards(const EXCEPTION_RECORD& record, const CONTEXT& context) noexcept;
// At the first chance of every exception, Record: what the calling thread
// armed for an earlier one whose dispatch has ended (its record lies no
// deeper on the stack than Record) waits for it no more. An exception
// raised during the search for an armed one lies deeper and leaves it armed.
void DisarmCallbackGuards(const EXCEPTION_RECORD& record) noexcept;

// The guard records on the calling thread's stack that ArmCallbackGuards
// arms for a fault at Context, innermost first; at most Count of them go to
// Guards. Answers how many there are.
std::size_t FindCallbackGuards(const CONTEXT& context, EXCEPTION_REGISTRATION_RECORD** guards,
                               std::size_t count) noexcept;

}  // namespace tolvane::errorreport
