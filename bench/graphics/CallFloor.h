// A single-pixel form is called once per pixel through a pointer, as the
// library calls a bound variable. An empty function of the same signature,
// called the same way in the same loop, costs the call and the loop alone:
// the floor under every form of that signature. Two forms are compared on
// their own work, their times above that floor; the whole-call ratio is the
// one a caller sees, the call included.
#pragma once

#include <cstdio>
#include <string>

namespace tolvane::bench {

// P with its value hidden from the optimiser: a call through the result
// stays an indirect call of an unknown function, as through a bound
// variable.
template <class F>
F* Hidden(F* p) {
    asm volatile("" : "+r"(p));
    return p;
}

// A form whose time lies less than this share of the floor's above it is
// at the call's cost: the difference is within the spread of the timing.
constexpr double kAtCallShare = 0.1;

// What a row's goal applies to: the whole time of a call (a row form, or
// two single-pixel forms doing the same work), the time net of the call,
// or nothing (the two forms take different paths by design).
struct TGoal {
    enum Kind { Whole, Net, None } Of;
    double Value;
};
inline TGoal WholeGoal(double value) { return {TGoal::Whole, value}; }
inline TGoal NetGoal(double value) { return {TGoal::Net, value}; }
inline TGoal NoGoal() { return {TGoal::None, 0}; }

// Seconds per unit of the fast form, the portable form and the empty form
// (a Floor of 0: no floor measured, a row form).
struct TFormTimes {
    double Fast, Portable, Floor = 0;
};

struct TFormVerdict {
    double Whole = 0;     // portable / fast
    double Net = 0;       // (portable - floor) / (fast - floor); 0 when AtCall
    bool AtCall = false;  // the fast form is at the call's cost
    bool Met = true;
    std::string NetText;   // the net ratio as printed
    std::string GoalText;  // the goal and whether it is met
};

inline TFormVerdict Judge(const TFormTimes& t, const TGoal& goal) {
    TFormVerdict v;
    v.Whole = t.Portable / t.Fast;
    char text[64];
    if (t.Floor > 0) {
        // Under the threshold the fast form's own work cannot be told from
        // the call's; the portable form then meets the goal only if its own
        // work is clearly above the call's: at least Goal times the
        // threshold.
        const double threshold = kAtCallShare * t.Floor;
        const double fast = t.Fast - t.Floor, portable = t.Portable - t.Floor;
        v.AtCall = fast < threshold;
        if (v.AtCall) {
            v.NetText = "at the call's cost";
        } else {
            v.Net = portable / fast;
            std::snprintf(text, sizeof text, "%.2f", v.Net);
            v.NetText = text;
        }
        if (goal.Of == TGoal::Net) v.Met = v.AtCall ? portable >= goal.Value * threshold : v.Net >= goal.Value;
    } else {
        v.NetText = "-";
    }
    if (goal.Of == TGoal::Whole) v.Met = v.Whole >= goal.Value;
    if (goal.Of == TGoal::None) {
        v.GoalText = "none (differ by design)";
    } else {
        std::snprintf(text, sizeof text, "%s >= %g %s", goal.Of == TGoal::Net ? "net" : "whole", goal.Value,
                      v.Met ? "ok" : "BELOW GOAL");
        v.GoalText = text;
    }
    return v;
}

}  // namespace tolvane::bench
