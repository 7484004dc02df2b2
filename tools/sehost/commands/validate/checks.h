// The checks of `sehost validate`, each a function of its context.
#pragma once

#include "tools/sehost/commands/validate/check.h"

namespace sehost {

void CheckLoad(CheckContext &c);
void CheckImage(CheckContext &c);
void CheckRecord(CheckContext &c);
void CheckPinTable(CheckContext &c);
void CheckIdentity(CheckContext &c);
void CheckDispatcher(CheckContext &c);
void CheckCycles(CheckContext &c);
void CheckOutputWritten(CheckContext &c);
void CheckUpdatesReachVariables(CheckContext &c);
void CheckWritesOutside(CheckContext &c);
void CheckInputsUntouched(CheckContext &c);
void CheckFpControl(CheckContext &c);
void CheckHostileInput(CheckContext &c);
void CheckFiniteAndDeterministic(CheckContext &c);
void CheckBlockSizesAndRates(CheckContext &c);
void CheckManyInstances(CheckContext &c);
void CheckTiming(CheckContext &c);
void CheckBlockSplits(CheckContext &c);
void CheckSleep(CheckContext &c);
void CheckStatuses(CheckContext &c);
void CheckValues(CheckContext &c);
void CheckIndependence(CheckContext &c);
void CheckPinSense(CheckContext &c);
void CheckRealTimeCalls(CheckContext &c);
void CheckHostAnswers(CheckContext &c);
void CheckReopen(CheckContext &c);
void CheckClockOrigin(CheckContext &c);
void CheckLongRun(CheckContext &c);

// For a load failure: each DLL the library imports that cannot be found
// (Windows), as text to append to the loader's message; empty elsewhere.
std::string MissingDependencies(const std::string &library);

} // namespace sehost
