// How many processor cores this process may run on.
#pragma once

namespace tessiva::platform {

// The cores in this process's CPU affinity mask (what `nproc` reports, so a
// container or `taskset` limit counts), else the online processors; at least 1.
// Any thread.
unsigned usable_cores();

}  // namespace tessiva::platform
