// The pool-or-inline choice of a data-parallel loop.
#include "core/parallel.h"

namespace tessiva::core {

void parallel_for(WorkPool* pool, size_t count, const std::function<void(size_t)>& body) {
  if (count == 0) return;
  if (pool && count > 1 && pool->width() > 1) return pool->run(count, body);
  for (size_t i = 0; i < count; ++i) body(i);
}

size_t pool_width(const WorkPool* pool) { return pool ? pool->width() : 1; }

}  // namespace tessiva::core
