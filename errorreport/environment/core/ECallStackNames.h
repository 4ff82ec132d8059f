// Class and method names of call-stack entries (unit ECallStack): joining a
// class and a method for display, and splitting a debug-information name
// (Delphi-style "Unit.Class.Method" or C++ "ns::C<a::b>::m") into class and
// method. Used by the location text, the stack filters and the sources.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::errorreport {

// "Class.Method", or the method alone when the class is empty.
std::u16string ComposeName(std::u16string_view className, std::u16string_view methodName);

// Splits Name at its last "." outside (), <> and {} groups: the class (a
// namespace goes with it) is stored in ClassName and the method returned,
// both trimmed. Without such a dot, or with nothing after it, the class is
// empty and the method is Name as given.
std::u16string SplitClassAndMethod(std::u16string_view name, std::u16string& className);

// Whether a unit of this source file has an initialization: a Pascal unit,
// program or package, or a unit whose source is not known. A C or C++ file
// has none; its function named like the file is that function.
bool SourceHasUnitInitialization(std::u16string_view sourceName);

// Splits Name (after a leading "Unit." is cut) into class and method; the
// method is returned and the class stored in ClassName. A name equal to the
// unit's is its "Initialization" when the unit has one.
std::u16string ParseClassName(std::u16string_view unitName, std::u16string_view name, std::u16string& className,
                              bool unitInitialization = true);
std::u16string ExtractClassName(std::u16string_view name, std::u16string_view unitName);
std::u16string ExtractMethodName(std::u16string_view name, std::u16string_view unitName);

}  // namespace tolvane::errorreport
