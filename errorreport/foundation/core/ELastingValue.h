// A unit variable whose destructor never runs. The unit table stops the
// facility's units after the module's static destructors have run, so a
// variable that a stop step or the end-of-module leak check empties must
// outlive them; the step gives its memory back itself.
#pragma once

namespace tolvane::errorreport {

template <class T>
union TLastingValue {
    constexpr TLastingValue() : Value() {}
    ~TLastingValue() {}
    T Value;
};

}  // namespace tolvane::errorreport
