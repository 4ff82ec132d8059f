// Determinants of 2 x 2 matrices, bound at start-up.
#pragma once

namespace tolvane::raster {

class TFunctionRegistry;

// The bound form returns the value at full precision; the portable form
// rounds it to the arguments' precision first.
using TSingleDeterminantProc = long double(float a, float b, float c, float d);
using TDoubleDeterminantProc = long double(double a, double b, double c, double d);
extern TSingleDeterminantProc* SingleDeterminant;
extern TDoubleDeterminantProc* DoubleDeterminant;

namespace transforms_forms {
long double SingleDeterminant_Pas(float a, float b, float c, float d);
long double SingleDeterminant_X87(float a, float b, float c, float d);
long double DoubleDeterminant_Pas(double a, double b, double c, double d);
long double DoubleDeterminant_X87(double a, double b, double c, double d);
}  // namespace transforms_forms

TFunctionRegistry* TransformsRegistry();
void Raster_Transforms_Start();
void Raster_Transforms_Stop();

}  // namespace tolvane::raster
