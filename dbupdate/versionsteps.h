#ifndef VERSIONSTEPS_H
#define VERSIONSTEPS_H

#include <cstddef>
#include <limits>

// The upgrade of a file as a list of declared steps, each with the version
// it brings the file to: a step runs on a file older than that version, in
// the order declared. A step returns false when it failed the file; the
// steps after it do not run.
template<class Upgrade>
struct VersionStep
{
    // The step runs on a file whose version is below this.
    int below;
    bool (Upgrade::*run)();
};

// The version of a step that runs on every upgrade, whatever the version.
constexpr int everyRun = std::numeric_limits<int>::max();

// Runs the steps that apply to a file at version; false as soon as one
// fails.
template<class Upgrade, std::size_t N>
bool runVersionSteps(Upgrade &upgrade, int version, const VersionStep<Upgrade> (&steps)[N])
{
    for (const VersionStep<Upgrade> &step : steps) {
        if (version < step.below && !(upgrade.*step.run)())
            return false;
    }
    return true;
}

#endif // VERSIONSTEPS_H
