// The encoding of names and of the console on Windows: its code pages.
#pragma once

#include "host/text_encoding.h"

/// The ANSI code page for names, the console's output code page for the
/// console (the ANSI one when there is none).
HostCodesets code_page_codesets();
