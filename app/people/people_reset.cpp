// The people reset: stop the enrichment run, then forget every face, subject
// and name in one transaction.
#include "app/people/people_reset.h"

namespace tessiva::app {

namespace {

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
  TRY_ASSIGN(tx, cat->begin_write());
  // Vectors made while an item named someone carry the names; the next
  // back-fill embeds those items again from their text without names.
  if (auto r = cat->drop_named_embeddings(); !r) return r.error();
  if (auto r = cat->reset_people(); !r) return r.error();
  // The faces of every photo are gone: the next face scan looks at them again.
  if (auto r = cat->mark_photos_unscanned(); !r) return r.error();
  return tx->commit();
}

void register_people_reset_commands(CommandRegistry& r) { r.add("reset_people", &reset_people_command); }

}  // namespace tessiva::app
