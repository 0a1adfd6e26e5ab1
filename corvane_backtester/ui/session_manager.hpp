#pragma once
// The registry of live replay sessions lives with the replay sessions.
#include "corvane_backtester/ui/replay/session_manager.hpp"
