/*
 * Compares the resampling kernels with reference formulas computed in double precision, and checks
 * the setters that shape them. Kernels are looked up by name in the class registry, created from
 * their class entry and sampled across and beyond their support. The remaining tests work on
 * kernel objects directly: limits on parameters, copying through Assign and change reports to an
 * observer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "Raster_Resamplers.h"

using namespace tolvane::raster;

namespace {

constexpr double kPi = std::numbers::pi;
// sin(pi x) / (pi x) has no value at 0 by direct division, so its limit 1 is returned there.
double Sinc(double x) { return x == 0 ? 1 : std::sin(kPi * x) / (kPi * x); }

struct KernelCase {
    const char* name;
    float width;
    bool clamps;
    // The lambdas in the table capture nothing, which is what lets them convert to a plain
    // function pointer.
    double (*model)(double);
};

// The kernel formulas in double precision.
const KernelCase kCases[] = {
    {"TBoxKernel", 1, false, [](double x) { return (x >= -0.5 && x <= 0.5) ? 1.0 : 0.0; }},
    {"TLinearKernel", 1, false, [](double x) { return std::max(0.0, 1 - std::fabs(x)); }},
    {"TCosineKernel", 1, false, [](double x) { return std::fabs(x) < 1 ? (std::cos(kPi * x) + 1) / 2 : 0.0; }},
    {"TSplineKernel", 2, true,
     [](double x) {
         const double t = std::fabs(x);
         // Both cubic pieces meet at t = 1, where each gives 1/6, and the centre value is 2/3, not
         // 1.
         return t < 1 ? t * t * t / 2 - t * t + 2.0 / 3 : t < 2 ? std::pow(2 - t, 3) / 6 : 0.0;
     }},
    {"TMitchellKernel", 2, true,
     [](double x) {
         const double t = std::fabs(x);
         // The pieces join at t = 1 with 1/18, and the centre is 16/18.
         return t < 1 ? (21 * t * t * t - 36 * t * t + 16) / 18
                      : t < 2 ? (-7 * t * t * t + 36 * t * t - 60 * t + 32) / 18 : 0.0;
     }},
    {"TCubicKernel", 2, true,
     [](double x) {
         const double a = -0.5, t = std::fabs(x);
         return t < 1 ? (a + 2) * t * t * t - (a + 3) * t * t + 1
                      : t < 2 ? a * (t * t * t - 5 * t * t + 8 * t - 4) : 0.0;
     }},
    // Hermite with bias and tension 0 is the Catmull-Rom spline, the cubic with -0.5.
    {"THermiteKernel", 2, true,
     [](double x) {
         const double t = std::fabs(x);
         return t < 1 ? 1.5 * t * t * t - 2.5 * t * t + 1 : t < 2 ? -0.5 * (t * t * t - 5 * t * t + 8 * t - 4) : 0.0;
     }},
    {"TLanczosKernel", 3, true, [](double x) { return std::fabs(x) < 3 ? Sinc(x) * Sinc(x / 3) : 0.0; }},
    {"TBlackmanKernel", 3, true,
     [](double x) {
         // The window is written as a polynomial in c. Because cos(2y) = 2c * c - 1, it equals
         // 0.42 + 0.5 cos(y) + 0.08 cos(2y).
         const double c = std::cos(kPi * x / 3);
         return std::fabs(x) < 3 ? Sinc(x) * (0.34 + 0.5 * c + 0.16 * c * c) : 0.0;
     }},
    {"THannKernel", 3, true,
     [](double x) { return std::fabs(x) < 3 ? Sinc(x) * (0.5 + 0.5 * std::cos(kPi * x / 3)) : 0.0; }},
    {"THammingKernel", 3, true,
     [](double x) { return std::fabs(x) < 3 ? Sinc(x) * (0.54 + 0.46 * std::cos(kPi * x / 3)) : 0.0; }},
    {"TGaussianKernel", 3, true,
     [](double x) { return std::fabs(x) < 3 ? Sinc(x) * std::exp(-x * x * std::log(2.0) / 1.33) : 0.0; }},
    {"TAlbrechtKernel", 3, true,
     [](double x) {
         const double k[] = {0.0639644241143904, 0.239938645993528, 0.350159563238205, 0.247741118970808,
                             0.085438256055858,  0.0123202033692932, 0.000437788257917735};
         const double c = std::cos(kPi * x / 3);
         double s = 0;
         // The coefficients belong to powers of the cosine, not to multiples of the angle. At the
         // centre c is 1, so the window is their sum, which is 1 to rounding.
         for (int i = 0; i < 7; ++i) s += k[i] * std::pow(c, i);
         return std::fabs(x) < 3 ? Sinc(x) * s : 0.0;
     }},
    {"TSinshKernel", 3, true,
     [](double x) { return x == 0 ? 1.0 : std::sin(kPi * x) * 0.5 / std::sinh(kPi * x * 0.5); }},
};

TEST(Kernels, FormulasDefaultsAndRegistry) {
    ASSERT_NE(KernelClassList(), nullptr);
    std::vector<std::string> names;
    KernelClassList()->GetClassNames(names);
    // The comparison includes the order, so registering a kernel at another place breaks this test
    // just as a missing name does.
    EXPECT_EQ(names, (std::vector<std::string>{"TBoxKernel", "TLinearKernel", "TCosineKernel", "TSplineKernel",
                                               "TCubicKernel", "TMitchellKernel", "TAlbrechtKernel", "TLanczosKernel",
                                               "TGaussianKernel", "TBlackmanKernel", "THannKernel", "THammingKernel",
                                               "TSinshKernel", "THermiteKernel"}));
    for (const KernelCase& c : kCases) {
        const TKernelClass* cls = FindKernelClass(c.name);
        ASSERT_NE(cls, nullptr) << c.name;
        auto k = cls->Create();
        EXPECT_EQ(k->ClassName(), c.name);
        EXPECT_FLOAT_EQ(k->GetWidth(), c.width) << c.name;
        EXPECT_EQ(k->NeedsClamping(), c.clamps) << c.name;
        // The step 1/16 is exact in binary, so the loop hits 0, 0.5, 1 and the other break points
        // exactly and the cast to float loses nothing. Running to 3.5 also covers the values
        // beyond the widest support.
        for (double x = -3.5; x <= 3.5; x += 0.0625) {
            const float v = k->Filter(static_cast<float>(x));
            EXPECT_TRUE(std::isfinite(v)) << c.name << " " << x;
            EXPECT_NEAR(v, c.model(x), 2e-6) << c.name << " at " << x;
        }
    }
    TBoxKernel box;
    // Both edges of the box belong to it, and the first value tried past 0.5 already gives 0.
    EXPECT_EQ(box.Filter(-0.5f), 1.0f);
    EXPECT_EQ(box.Filter(0.5f), 1.0f);
    EXPECT_EQ(box.Filter(0.5000001f), 0.0f);
}

TEST(Kernels, ParameterLimits) {
    TLanczosKernel lanczos;
    // Widths above 16 are cut to 16, while the bad values below leave the last good width
    // standing.
    lanczos.SetWidth(20);
    EXPECT_FLOAT_EQ(lanczos.GetWidth(), 16);
    // Widths of 0 or below would divide by zero in the window: ignored.
    for (float bad : {0.0f, -2.0f, std::nanf("")}) {
        lanczos.SetWidth(bad);
        EXPECT_FLOAT_EQ(lanczos.GetWidth(), 16);
        EXPECT_TRUE(std::isfinite(lanczos.Filter(0.7f)));
    }
    TSinshKernel sinsh;
    sinsh.SetWidth(0);
    // The default width 3 survives both calls, as the default coefficient 0.5 and sigma 1.33
    // survive a zero.
    sinsh.SetWidth(-1);
    EXPECT_FLOAT_EQ(sinsh.GetWidth(), 3);
    sinsh.SetCoeff(0);
    EXPECT_FLOAT_EQ(sinsh.Coeff(), 0.5f);
    TGaussianKernel gauss;
    gauss.SetSigma(0);
    EXPECT_FLOAT_EQ(gauss.Sigma(), 1.33f);
    gauss.SetSigma(2);
    // With sigma 2 the window at 1 is exp(-ln 2 / 2), about 0.7071.
    EXPECT_NEAR(gauss.WindowValue(1), std::exp(-std::log(2.0) / 2), 1e-6);
    TAlbrechtKernel albrecht;
    EXPECT_EQ(albrecht.Terms(), 7);
    // The number of terms is clamped to 2..11 instead of being ignored when out of range.
    albrecht.SetTerms(1);
    EXPECT_EQ(albrecht.Terms(), 2);
    EXPECT_NEAR(albrecht.WindowValue(0), 1.0, 1e-6) << "two terms sum to 1 at the centre";
    albrecht.SetTerms(12);
    EXPECT_EQ(albrecht.Terms(), 11);
}

TEST(Kernels, AssignCopiesPublishedProperties) {
    TGaussianKernel a, b;
    a.SetWidth(5);
    a.SetSigma(0.75f);
    b.Assign(a);
    EXPECT_FLOAT_EQ(b.GetWidth(), 5);
    EXPECT_FLOAT_EQ(b.Sigma(), 0.75f);
    // Across classes only the same-named properties travel.
    TLanczosKernel lanczos;
    // The Lanczos kernel takes over the width 5. Sigma has no counterpart there and is skipped
    // without an error.
    lanczos.Assign(a);
    EXPECT_FLOAT_EQ(lanczos.GetWidth(), 5);
    TAlbrechtKernel al, al2;
    al.SetTerms(4);
    al2.Assign(al);
    EXPECT_EQ(al2.Terms(), 4);
}

TEST(Kernels, ObserverHearsChanges) {
    TNotifiablePersistent observer;
    int changes = 0;
    observer.OnChange = [&](TPersistent*) { ++changes; };
    // Declared after the observer and so destroyed before it, which keeps the observer pointer
    // valid for the kernel's whole life.
    TCubicKernel cubic;
    cubic.SetCoeff(-0.75f);
    EXPECT_EQ(changes, 0);
    cubic.SetObserver(&observer);
    cubic.SetCoeff(-0.75f);
    EXPECT_EQ(changes, 0) << "an equal value is no change";
    cubic.SetCoeff(-1.0f);
    EXPECT_EQ(changes, 1);
}

}  // namespace
