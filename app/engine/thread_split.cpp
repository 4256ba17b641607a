#include "app/engine/thread_split.h"

#include "app/platform/cores.h"

namespace tessiva::app {

ThreadSplit thread_split(unsigned cores) {
  if (cores == 0) cores = 1;
  ThreadSplit row = THREAD_SPLIT_TABLE[0];
  for (const ThreadSplit& r : THREAD_SPLIT_TABLE)
    if (r.cores <= cores) row = r;
  // Cores between two rows, or past the last, go to the vision server; the
  // first row is the floor of one thread each, which has none to spare.
  if (row.vision + row.embed + row.whisper + row.onnx <= row.cores) row.vision += cores - row.cores;
  row.cores = cores;
  return row;
}

ThreadSplit machine_thread_split() { return thread_split(platform::usable_cores()); }

}  // namespace tessiva::app
