#pragma once
// The whole exchange encoding.

#include "ipu/exchange/editing.hpp"
#include "ipu/exchange/error.hpp"
#include "ipu/exchange/instruction.hpp"
#include "ipu/exchange/plan.hpp"
#include "ipu/exchange/program_builder.hpp"
#include "ipu/exchange/topology.hpp"
