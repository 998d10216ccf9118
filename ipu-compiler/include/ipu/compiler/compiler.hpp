#pragma once
// The whole graph compiler.

#include "ipu/compiler/compile.hpp"
#include "ipu/compiler/encoder.hpp"
#include "ipu/compiler/error.hpp"
#include "ipu/compiler/graph.hpp"
#include "ipu/compiler/json.hpp"
#include "ipu/compiler/location.hpp"
#include "ipu/compiler/lowering.hpp"
#include "ipu/compiler/memory.hpp"
#include "ipu/compiler/schedule.hpp"
