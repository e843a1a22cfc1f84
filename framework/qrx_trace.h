// Whether anyone will read the module's trace. The module writes its trace to standard
// output; when nobody will read it (the host's --trace off, standard output on /dev/null)
// the host points standard output at a stream that takes no output. A module asks this
// before formatting a trace line, so that a dropped trace costs no formatting at all;
// what a reader sees is the same either way, since such a stream takes nothing.
//
// Inline, on the stream alone: a module built with it needs no symbol of the framework's
// beyond those it always needed, and runs under hosts that know nothing of it.
#pragma once

#include <stdio_ext.h>

#include <cstdio>

namespace qrx {

/// True when `stream` takes output; false for nullptr and for a stream open only for
/// reading.
inline bool TraceTaken(std::FILE* stream) { return stream != nullptr && __fwritable(stream) != 0; }

/// True when standard output, where the trace goes, takes output.
inline bool TraceTaken() { return TraceTaken(stdout); }

}  // namespace qrx
