#pragma once
// A layer using the one beneath it, as it may: scripts/check-layers reports nothing here.

#include "http/request.hpp"
#include "web/pipeline.hpp"
