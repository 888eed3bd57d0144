// The encoding of names and of the console on POSIX: the locale's codeset.
#pragma once

#include "host/text_encoding.h"

/// The codeset of the locale that the environment names (LC_ALL, LC_CTYPE,
/// LANG), for names and the console alike; the program stays in its own.
HostCodesets locale_codesets();
