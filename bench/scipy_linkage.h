// SciPy's average linkage on the same vectors, as the floor the clustering
// benches compare against: run in a child Python, its time and peak memory.
// With a chunk size the rows are linked in consecutive chunks of that many,
// each on its own, as the clustering command cuts them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

inline const char* SCIPY_LINKAGE_PY = R"PY(
import sys, time, resource, numpy as np
from scipy.cluster.hierarchy import linkage, fcluster
from scipy.spatial.distance import pdist
path, n, dim, t, chunk = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
x = np.fromfile(path, dtype=np.float32).reshape(n, dim)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
step = chunk if chunk > 0 else n
clusters = 0
t0 = time.perf_counter()
for s in range(0, n, step):
    part = x[s:s + step]
    if len(part) < 2:
        clusters += len(part)
        continue
    z = linkage(pdist(part, metric='cosine'), method='average')
    clusters += len(set(fcluster(z, t=1.0 - t, criterion='distance')))
secs = time.perf_counter() - t0
print(f"{secs:.6f} {clusters} {base} {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}")
)PY";

struct PyFigures {
  double seconds = -1;  // -1: SciPy could not run
  long clusters = 0, base_kib = 0, peak_kib = 0;
};

// `raw` holds n rows of `dim` little-endian float32 values; `chunk` 0 links
// all n at once.
inline PyFigures run_scipy_linkage(const std::string& raw, size_t n, size_t dim, float threshold, size_t chunk = 0) {
  setenv("TESSIVA_BENCH_PY", SCIPY_LINKAGE_PY, 1);
  const std::string cmd = "/usr/bin/python3 -c \"$TESSIVA_BENCH_PY\" '" + raw + "' " + std::to_string(n) + " " +
                          std::to_string(dim) + " " + std::to_string(threshold) + " " + std::to_string(chunk);
  PyFigures f;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return f;
  char line[256] = {};
  if (std::fgets(line, sizeof line, p))
    std::sscanf(line, "%lf %ld %ld %ld", &f.seconds, &f.clusters, &f.base_kib, &f.peak_kib);
  pclose(p);
  return f;
}

}  // namespace bench
