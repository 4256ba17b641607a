// The people reset: stop the enrichment run, then forget every face, subject
// and name in one transaction.
#include "app/people/people_reset.h"

namespace tessiva::app {

namespace {

// Text embeddings made while the item named someone carry the names: a meaning
// search would still find the item by a forgotten name. Without a vector the
// item is embedded again by the next back-fill, from its text without names.
constexpr const char* DROP_NAMED_EMBEDDINGS_SQL =
    "DELETE FROM embeddings WHERE item_id IN (SELECT id FROM media WHERE people_text IS NOT NULL)";

// The faces of every photo are gone: the next face scan looks at them again.
constexpr const char* RESCAN_PHOTOS_SQL =
    "UPDATE media SET faces_scanned = 0 WHERE kind = 'image' AND faces_scanned <> 0";

Result<JsonText> reset_people_command(AppState& st, const Args&) {
  if (auto r = reset_people(st); !r) return r.error();
  return json_null();
}

}  // namespace

Result<void> reset_people(AppState& st, std::chrono::milliseconds stop_wait) {
  // No run writes faces while the reset works; a run started meanwhile waits
  // for it and then sees the reset catalog.
  auto no_run = st.stop_enrichment_for_reset(stop_wait);
  if (!no_run) return no_run.error();
  TRY_ASSIGN(cat, open_catalog(st));
  // All or nothing: never faces gone while their names are still searchable.
  TRY_ASSIGN(tx, core::Transaction::begin(cat->db(), "IMMEDIATE"));
  if (auto r = cat->db().exec(DROP_NAMED_EMBEDDINGS_SQL); !r) return r.error();
  if (auto r = cat->reset_people(); !r) return r.error();
  if (auto r = cat->db().exec(RESCAN_PHOTOS_SQL); !r) return r.error();
  return tx->commit();
}

void register_people_reset_commands(CommandRegistry& r) { r.add("reset_people", &reset_people_command); }

}  // namespace tessiva::app
