// The one door tests and benches have to a catalog's connection: seeding rows
// with any column set, and reading back exactly what a write left, with
// statements of their own. Product code never uses it.
#pragma once

#include "core/catalog.h"

namespace tessiva::core {

struct CatalogAccess {
  static const Db& db(const Catalog& cat) { return cat.db_; }
};

}  // namespace tessiva::core
