#ifndef POWERLOSSCURVE_H
#define POWERLOSSCURVE_H

#include <analysisresult.h>

// The N-th curve the power-loss test saves: 300 readings (a blob of a few
// pages, so a save spans several pages) that differ from every other N's.
inline ClotCurve powerlossCurve(int n)
{
    QList<double> y;
    y.reserve(300);
    for (int k = 0; k < 300; ++k)
        y << 1000.0 * n + k * 0.25;
    ClotCurve curve;
    curve.append(0.0, 0.1, y);
    return curve;
}

#endif // POWERLOSSCURVE_H
