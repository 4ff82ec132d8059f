/*
 * Computes the 2x2 determinant a*d - b*c in single and double precision and lets a function
 * registry choose the implementation. The start step creates the registry, ties each public
 * function pointer to a slot, adds two candidates per slot and then rebinds; callers go through
 * the pointers.
 */
#include "Raster_Transforms.h"

#include "Raster_Bindings.h"

namespace tolvane::raster {

TSingleDeterminantProc* SingleDeterminant = nullptr;
TDoubleDeterminantProc* DoubleDeterminant = nullptr;

namespace {
TFunctionRegistry* gRegistry = nullptr;
}

namespace transforms_forms {
long double SingleDeterminant_Pas(float a, float b, float c, float d) {
    // Storing into a volatile float forces rounding to single precision before the value is
    // widened for return.
    volatile float r = a * d - b * c;
    return r;
}
long double SingleDeterminant_X87(float a, float b, float c, float d) {
    // Widening before the multiplication keeps product bits that float arithmetic could drop when
    // the two products nearly cancel.
    return static_cast<long double>(a) * d - static_cast<long double>(b) * c;
}
long double DoubleDeterminant_Pas(double a, double b, double c, double d) {
    volatile double r = a * d - b * c;
    return r;
}
long double DoubleDeterminant_X87(double a, double b, double c, double d) {
    return static_cast<long double>(a) * d - static_cast<long double>(b) * c;
}
}  // namespace transforms_forms

TFunctionRegistry* TransformsRegistry() { return gRegistry; }

void Raster_Transforms_Start() {
    using namespace transforms_forms;
    gRegistry = CreateNamedRegistry("Raster_Transforms bindings");
    gRegistry->RegisterBinding(0, &SingleDeterminant);
    gRegistry->RegisterBinding(1, &DoubleDeterminant);
    gRegistry->Add(0, SingleDeterminant_Pas);
    gRegistry->Add(1, DoubleDeterminant_Pas);
    gRegistry->Add(0, SingleDeterminant_X87);
    gRegistry->Add(1, DoubleDeterminant_X87);
    // Comes last, so both candidates for each slot are already registered when the choice is made.
    gRegistry->RebindAll();
}

void Raster_Transforms_Stop() { gRegistry = nullptr; }

}  // namespace tolvane::raster
