// Test helper: records photo positions in a catalog the way a finished
// understanding run would, so map journeys can start from geotagged items
// without running the local AI. Reads "ID LAT LON" lines on stdin, writes them
// in one transaction, prints how many rows changed. Never part of the app.
//
//   geo-seed CATALOG_DB < positions
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "core/db.h"

using tessiva::core::Db;
using tessiva::core::Transaction;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: geo-seed CATALOG_DB < \"ID LAT LON\" lines\n");
    return 2;
  }
  auto db = Db::open(argv[1]);
  if (!db) {
    std::fprintf(stderr, "geo-seed: %s\n", db.error().text().c_str());
    return 1;
  }
  // The application holds the catalog open meanwhile; wait for its writers.
  if (auto r = db->exec("PRAGMA busy_timeout=5000"); !r) {
    std::fprintf(stderr, "geo-seed: %s\n", r.error().text().c_str());
    return 1;
  }
  auto tx = Transaction::begin(*db, "IMMEDIATE");
  if (!tx) {
    std::fprintf(stderr, "geo-seed: %s\n", tx.error().text().c_str());
    return 1;
  }
  auto st = db->prepare("UPDATE media SET gps_lat = ?1, gps_lon = ?2 WHERE id = ?3");
  if (!st) {
    std::fprintf(stderr, "geo-seed: %s\n", st.error().text().c_str());
    return 1;
  }
  long changed = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string id;
    double lat = 0;
    double lon = 0;
    if (!(in >> id >> lat >> lon)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      std::fprintf(stderr, "geo-seed: unreadable line: %s\n", line.c_str());
      return 1;
    }
    auto r = st->bind_all(lat, lon, id);
    if (r) r = st->run();
    if (!r) {
      std::fprintf(stderr, "geo-seed: %s\n", r.error().text().c_str());
      return 1;
    }
    changed += static_cast<long>(db->changes());
    st->reset();
  }
  if (auto r = tx->commit(); !r) {
    std::fprintf(stderr, "geo-seed: %s\n", r.error().text().c_str());
    return 1;
  }
  std::printf("%ld\n", changed);
  return 0;
}
