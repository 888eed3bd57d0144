// The trace's file on Windows (HEDRA_TRACE, host/trace.h).
#pragma once

#include <memory>
#include <string>

#include "host/trace.h"

/// The trace sink for HEDRA_TRACE=`name`: standard error for "-", otherwise
/// the ordinary file `name` opened for appending (never through a reparse
/// point, never a device such as AUX), created with the folder's usual
/// permissions when new. Null with the reason in `error` ("<name>: <why>")
/// when it cannot be had.
std::unique_ptr<TraceSink> open_trace_file(const std::string& name, std::string& error);
