// The path syntax and wildcard rules of a POSIX host: '/' is the only
// separator (no drives; ':' and '\' are ordinary characters of a name), and
// a final component is matched by fnmatch with FNM_PERIOD (a leading dot
// only when the pattern spells it), case-sensitive.
#pragma once

#include "host/path_rules.h"

/// The one POSIX PathRules.
const PathRules& posix_path_rules();
