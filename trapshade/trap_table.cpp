// SPDX-License-Identifier: MIT
// trapshade's method table: row 0 is "none ", rows 1 to 8 the trap tests.
// Every row starts its orbit with TrapBegin; rows 1 to 8 share TrapFinish.
#include "bind.h"
#include "library_entry.h"
#include "none_method.h"
#include "trap_module.h"

namespace {

using orbitshade::BindFinish;
using orbitshade::kBlankNote;
using namespace trapshade;

// Both binders target the same member, OrbitState::finish_a, and differ only in the finish
// function given as a template argument, so a row picks its finish by the binder it names.
constexpr auto BindNone = BindFinish<&OrbitState::finish_a, orbitshade::NoneFinish>;
constexpr auto BindTrap = BindFinish<&OrbitState::finish_a, TrapFinish>;

} // namespace

extern "C" {

// Position carries the numbering: TrapStepN sits at index N because index 0 is taken, so inserting
// or reordering rows breaks that match. The formula strings are only text; editing one leaves its
// step function's arithmetic unchanged.
const MethodEntry Info[] = {
    {BindNone, TrapBegin, orbitshade::NoneStep, orbitshade::kNoneTitle, kBlankNote},
    {BindTrap, TrapBegin, TrapStep1,
     "1/(x*x+y*y) < epsilon Hi/Lo, total = fabs(1 - (dStrands_HI-ztmp)/epsilon);",
     kBlankNote},
    {BindTrap, TrapBegin, TrapStep2,
     "x*x+y*y < epsilon Hi/Lo, total = fabs(1 - (dStrands_HI-ztmp)/epsilon)*100;",
     kBlankNote},
    {BindTrap, TrapBegin, TrapStep3,
     "x*x+y*y < epsilon, total = fabs(atan(fabs(xtemp/ytemp))*atan(fabs(ytemp/xtemp)))*2;",
     kBlankNote},
    {BindTrap, TrapBegin, TrapStep4,
     "x*x+y*y < epsilon, total += .1*fabs(atan(fabs(xtemp/ytemp))*atan(fabs(ytemp/xtemp)));",
     kBlankNote},
    {BindTrap, TrapBegin, TrapStep5,
     "x+y < epsilon Hi/Lo, total = fabs(1 - (dStrands_HI-ztmp)/epsilon);", kBlankNote},
    {BindTrap, TrapBegin, TrapStep6,
     "x*x+y*y < epsilon Hi/Lo, total = log(epsilon/(fabs(limit-ztmp)));", kBlankNote},
    {BindTrap, TrapBegin, TrapStep7,
     "x*y < epsilon Hi/Lo, total = log(epsilon/(fabs(limit-ztmp)));", kBlankNote},
    {BindTrap, TrapBegin, TrapStep8,
     "x/y < epsilon Hi/Lo, total += .2*log(epsilon/(fabs(limit-xtmp)));", kBlankNote},
};

} // extern "C"

// Dividing the array's size by one row's gives 9 here, and follows when a row is added. It must
// come after Info's initializer, which fixes the array's length.
const int32_t orbitshade::kInfoRows = sizeof(Info) / sizeof(Info[0]);
