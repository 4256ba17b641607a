// SciPy's average linkage on the same vectors, as the floor the clustering
// benches compare against: run in a child Python, its time and peak memory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

inline const char* SCIPY_LINKAGE_PY = R"PY(
import sys, time, resource, numpy as np
from scipy.cluster.hierarchy import linkage, fcluster
from scipy.spatial.distance import pdist
path, n, dim, t = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
x = np.fromfile(path, dtype=np.float32).reshape(n, dim)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
z = linkage(pdist(x, metric='cosine'), method='average')
labels = fcluster(z, t=1.0 - t, criterion='distance')
secs = time.perf_counter() - t0
print(f"{secs:.6f} {len(set(labels))} {base} {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}")
)PY";

struct PyFigures {
  double seconds = -1;  // -1: SciPy could not run
  long clusters = 0, base_kib = 0, peak_kib = 0;
  bool estimated = false;
};

// `raw` holds n rows of `dim` little-endian float32 values.
inline PyFigures run_scipy_linkage(const std::string& raw, size_t n, size_t dim, float threshold) {
  setenv("TESSIVA_BENCH_PY", SCIPY_LINKAGE_PY, 1);
  const std::string cmd = "/usr/bin/python3 -c \"$TESSIVA_BENCH_PY\" '" + raw + "' " + std::to_string(n) + " " +
                          std::to_string(dim) + " " + std::to_string(threshold);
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
