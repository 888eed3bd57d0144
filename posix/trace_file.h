// The trace's file on POSIX (HEDRA_TRACE, host/trace.h).
#pragma once

#include <memory>
#include <string>

#include "host/trace.h"

/// The trace sink for HEDRA_TRACE=`name`: standard error for "-", otherwise
/// the regular file `name` opened for appending (never through a symbolic
/// link), created with mode 0600 when new. Null with the reason in `error`
/// ("<name>: <why>") when it cannot be had.
std::unique_ptr<TraceSink> open_trace_file(const std::string& name, std::string& error);
