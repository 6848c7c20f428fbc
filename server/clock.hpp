// The one clock the server keeps its time by: steady, so that a change of
// the wall clock moves no deadline.
#pragma once

#include <chrono>

using Clock = std::chrono::steady_clock;
