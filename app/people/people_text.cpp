// People text of items and the re-sync of their full-text row and embedding.
#include "app/people/people_text.h"

#include <cstdio>
#include <unordered_map>

#include "app/base/http_client.h"
#include "app/engine/embed.h"
#include "core/text.h"

namespace tessiva::app {

std::optional<std::string> people_text_of(const std::vector<core::FaceRow>& rows,
                                          const std::vector<core::SubjectRow>& subjects) {
  std::unordered_map<std::string, const std::string*> names;
  for (const auto& s : subjects) names.emplace(s.id, &s.name);
  std::vector<const std::string*> listed;
  for (const auto& row : rows) {
    if (!row.subject_id) continue;
    const auto it = names.find(*row.subject_id);
    if (it == names.end()) continue;  // a subject that no longer exists
    bool seen = false;
    for (const auto* n : listed) seen = seen || *n == *it->second;
    if (!seen) listed.push_back(it->second);
  }
  if (listed.empty()) return std::nullopt;
  std::string text = PEOPLE_TEXT_PREFIX;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (i) text += ", ";
    text += *listed[i];
  }
  return text;
}

namespace {

// Rebuilds and stores the item's people text; false when the item is not in
// the catalog.
Result<bool> write_people_text(core::Catalog& cat, const std::string& item_id) {
  TRY_ASSIGN(rows, cat.faces_of_item(item_id));
  // Only names are needed, so the subjects' figures are not computed.
  TRY_ASSIGN(subjects, cat.subjects_on_item(item_id));
  return cat.set_people_text(item_id, people_text_of(*rows, *subjects));
}

}  // namespace

Result<void> update_people_text(core::Catalog& cat, const std::string& item_id) {
  // The text, its full-text row and the item's stale mark change together: a
  // crash leaves either the old text still marked or the new one unmarked.
  TRY_ASSIGN(tx, cat.begin_write());
  TRY_ASSIGN(present, write_people_text(cat, item_id));
  if (*present) {
    if (auto r = cat.reindex_item(item_id); !r) return r.error();
  }
  if (auto r = cat.clear_people_text_stale(item_id); !r) return r.error();
  return tx->commit();
}

Result<std::optional<Error>> refresh_people_text(core::Catalog& cat, const std::string& item_id, const EmbedFn& embed) {
  if (auto r = update_people_text(cat, item_id); !r) return r.error();
  TRY_ASSIGN(text, cat.item_search_text(item_id));
  if (!*text || trim_unicode(**text).empty()) return std::optional<Error>();
  auto vec = embed(**text);
  if (!vec) return std::optional<Error>(vec.error());
  (void)cat.put_embedding(item_id, *vec);  // a failed store keeps the old vector
  return std::optional<Error>();
}

Result<void> resync_people_text_and_reembed(const std::string& db_path, const HttpClient& http,
                                            const std::string& embed_url, const std::string& item_id) {
  TRY_ASSIGN(cat, core::Catalog::open(db_path));
  TRY_ASSIGN(missed, refresh_people_text(*cat, item_id,
                                         [&](const std::string& text) { return embed_text(http, embed_url, text); }));
  if (*missed) {
    std::fprintf(stderr, "resync_people_text_and_reembed: failed for %s: %s\n", item_id.c_str(),
                 (*missed)->text().c_str());
  }
  return Ok();
}

Result<std::vector<ItemText>> rewrite_people_texts(core::Catalog& cat, const std::vector<std::string>& item_ids) {
  std::vector<std::string> present;
  for (const auto& id : item_ids) {
    TRY_ASSIGN(written, write_people_text(cat, id));
    if (*written) present.push_back(id);
  }
  // One pass over the full-text table for the whole batch.
  if (auto r = cat.reindex_items(present); !r) return r.error();
  for (const auto& id : item_ids) {
    if (auto r = cat.clear_people_text_stale(id); !r) return r.error();
  }
  std::vector<ItemText> texts;
  for (const auto& id : present) {
    TRY_ASSIGN(text, cat.item_search_text(id));
    if (*text && !trim_unicode(**text).empty()) texts.push_back({id, std::move(**text)});
  }
  return texts;
}

void reembed_items(core::Catalog& cat, const HttpClient& http, const std::string& embed_url,
                   const std::vector<ItemText>& texts) {
  std::vector<std::pair<const std::string*, std::vector<float>>> vectors;
  for (const auto& t : texts) {
    auto vec = embed_text(http, embed_url, t.text);
    if (!vec) {
      std::fprintf(stderr, "resync_people_text_and_reembed: failed for %s: %s\n", t.item_id.c_str(),
                   vec.error().text().c_str());
      continue;
    }
    vectors.emplace_back(&t.item_id, std::move(*vec));
  }
  if (vectors.empty()) return;
  // Vectors that cannot be stored keep the old ones; nothing to report.
  auto tx = cat.begin_write();
  if (!tx) return;
  for (const auto& [id, vec] : vectors) (void)cat.put_embedding(*id, vec);
  (void)tx->commit();
}

Result<void> resync_item_text(AppState& st, const std::string& item_id) {
  TRY_ASSIGN(cat, open_catalog(st));
  // The engine is started only for a search text worth embedding.
  bool engine_down = false;
  TRY_ASSIGN(missed, refresh_people_text(*cat, item_id, [&](const std::string& text) -> Result<std::vector<float>> {
               auto url = ensure_embedding_server(st);
               if (!url) {
                 engine_down = true;
                 return url.error();
               }
               return embed_document(st, *url, text);
             }));
  if (*missed) {
    std::fprintf(stderr,
                 engine_down ? "resync_item_text: engine unavailable, vector left stale for %s: %s\n"
                             : "resync_item_text: re-embed failed for %s: %s\n",
                 item_id.c_str(), (*missed)->text().c_str());
  }
  return Ok();
}

}  // namespace tessiva::app
