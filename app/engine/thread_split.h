// How the machine's processor cores are shared between the programs that run
// the AI models side by side: the vision server, the embedding server,
// whisper-cli and the ONNX sessions of the face and pet engines. Left to their
// defaults each would take every core, and on a busy machine they then slow one
// another down many times over; with a share each they stay quick.
#pragma once

#include <cstddef>

namespace tessiva::app {

struct ThreadSplit {
  unsigned cores;    // the row holds from this many cores on
  unsigned vision;   // vision server (-t): describing pictures, the heavy work
  unsigned embed;    // embedding server (-t): short texts, light work
  unsigned whisper;  // whisper-cli (-t): one sound track at a time
  unsigned onnx;     // intra-op threads of each ONNX session; the sessions run one after another
};

// The split by the number of cores: the row of the largest `cores` not above
// the machine's. From four cores on, a row's counts add up to its cores, and
// cores between two rows or past the last go to the vision server. Below four
// cores every program still needs one thread, so there (and only there) the
// four of them share the cores they have.
inline constexpr ThreadSplit THREAD_SPLIT_TABLE[] = {
    // cores  vision  embed  whisper  onnx
    {1, 1, 1, 1, 1},
    {4, 1, 1, 1, 1},
    {6, 3, 1, 1, 1},
    {8, 4, 1, 2, 1},
    {12, 6, 1, 3, 2},
    {16, 8, 2, 4, 2},
    {24, 14, 2, 4, 4},
};

// The split for `cores` (0 counts as 1), by the table above. Pure.
ThreadSplit thread_split(unsigned cores);

// The split for this machine: thread_split of the cores this process may use
// (platform::usable_cores). Any thread.
ThreadSplit machine_thread_split();

}  // namespace tessiva::app
