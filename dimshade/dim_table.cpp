// SPDX-License-Identifier: MIT
// The method table of dimshade and dimshade-early: row 0 is "none ", rows 1
// to 6 the iteration-dimension methods, which differ only in their finish.
#include "bind.h"
#include "dim_module.h"
#include "library_entry.h"
#include "none_method.h"

namespace {

using orbitshade::BindFinish;
using orbitshade::kBlankNote;
using namespace dimshade;

// Each dimension row has a begin entry of its own that runs DimBegin.
template <int Row> void DimBeginRow(OrbitState *state) { DimBegin(state); }

template <OrbitRoutine Finish>
constexpr OrbitRoutine Bind = BindFinish<&OrbitState::finish_b, Finish>;

constexpr char kNoNote[] = "";

} // namespace

extern "C" {

const MethodEntry Info[] = {
    {Bind<orbitshade::NoneFinish>, orbitshade::NoneBegin, orbitshade::NoneStep,
     orbitshade::kNoneTitle, kBlankNote},
    {Bind<DimFinish1>, DimBeginRow<1>, DimStep,
     "iterations dimension, dFDx_0, dFDy_0 ", kNoNote},
    {Bind<DimFinish2>, DimBeginRow<2>, DimStep,
     "iterations dimension, 1/dFDx_0, 1/dFDy_0 ", kNoNote},
    {Bind<DimFinish3>, DimBeginRow<3>, DimStep,
     "iterations dimension, dFDx_0*dFDx_0, dFDy_0*dFDy_0 ", kNoNote},
    {Bind<DimFinish4>, DimBeginRow<4>, DimStep,
     "iterations dimension, sin(zx*zx*10)*dFDx_0, sin(zy*zy*10)*dFDy_0 ", kNoNote},
    {Bind<DimFinish5>, DimBeginRow<5>, DimStep,
     "iterations dimension, atan(fabs(zy/zx))+(dFDx_0*10), "
     "atan(fabs(zx/zy))+(dFDy_0*10); ",
     kNoNote},
    {Bind<DimFinish6>, DimBeginRow<6>, DimStep, "iterations dimension, dFDx, dFDy ",
     kNoNote},
};

} // extern "C"

const int32_t orbitshade::kInfoRows = sizeof(Info) / sizeof(Info[0]);
