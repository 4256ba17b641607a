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

// The subjects (id and name) that the item's rows name and that still exist.
// Only names are needed, so the subjects' figures are not computed.
Result<std::vector<core::SubjectRow>> subjects_of_item(core::Catalog& cat, const std::string& item_id) {
  TRY_ASSIGN(st, cat.db().prepare("SELECT id, name FROM subjects WHERE id IN "
                                  "(SELECT subject_id FROM faces WHERE item_id = ?1)"));
  if (auto b = st->bind(1, item_id); !b) return b.error();
  std::vector<core::SubjectRow> out;
  for (;;) {
    TRY_ASSIGN(has, st->step());
    if (!*has) break;
    core::SubjectRow s;
    TRY_ASSIGN(id, st->text(0));
    TRY_ASSIGN(name, st->text(1));
    s.id = std::move(*id);
    s.name = std::move(*name);
    out.push_back(std::move(s));
  }
  return out;
}

// Rebuilds and stores the item's people text; false when the item is not in
// the catalog.
Result<bool> write_people_text(core::Catalog& cat, const std::string& item_id) {
  TRY_ASSIGN(rows, cat.faces_of_item(item_id));
  TRY_ASSIGN(subjects, subjects_of_item(cat, item_id));
  const auto text = people_text_of(*rows, *subjects);
  if (auto r = cat.db().run("UPDATE media SET people_text = ?1 WHERE id = ?2", text, item_id); !r) return r.error();
  return cat.db().changes() > 0;
}

}  // namespace

Result<void> update_people_text(core::Catalog& cat, const std::string& item_id) {
  // The text, its full-text row and the item's stale mark change together: a
  // crash leaves either the old text still marked or the new one unmarked.
  TRY_ASSIGN(tx, core::Transaction::begin(cat.db(), "IMMEDIATE"));
  TRY_ASSIGN(present, write_people_text(cat, item_id));
  if (*present) {
    if (auto r = cat.reindex_item(item_id); !r) return r.error();
  }
  if (auto r = cat.clear_people_text_stale(item_id); !r) return r.error();
  return tx->commit();
}

namespace {

// The item's people text brought up to date on `cat`; its search text when
// there is something to embed.
Result<std::optional<std::string>> refresh_text(core::Catalog& cat, const std::string& item_id) {
  if (auto r = update_people_text(cat, item_id); !r) return r.error();
  TRY_ASSIGN(text, cat.item_search_text(item_id));
  if (!*text || trim_unicode(**text).empty()) return std::optional<std::string>();
  return std::move(*text);
}

}  // namespace

Result<void> resync_people_text_and_reembed(const std::string& db_path, const HttpClient& http,
                                            const std::string& embed_url, const std::string& item_id) {
  TRY_ASSIGN(cat, core::Catalog::open(db_path));
  TRY_ASSIGN(text, refresh_text(*cat, item_id));
  if (!*text) return Ok();
  auto vec = embed_text(http, embed_url, **text);
  if (!vec) {
    std::fprintf(stderr, "resync_people_text_and_reembed: failed for %s: %s\n", item_id.c_str(),
                 vec.error().text().c_str());
    return Ok();
  }
  (void)cat->put_embedding(item_id, *vec);  // a failed store keeps the old vector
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
  auto tx = core::Transaction::begin(cat.db(), "IMMEDIATE");
  if (!tx) return;
  for (const auto& [id, vec] : vectors) (void)cat.put_embedding(*id, vec);
  (void)tx->commit();
}

Result<void> resync_item_text(AppState& st, const std::string& item_id) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(text, refresh_text(*cat, item_id));
  if (!*text) return Ok();
  auto url = ensure_embedding_server(st);
  if (!url) {
    std::fprintf(stderr, "resync_item_text: engine unavailable, vector left stale for %s: %s\n", item_id.c_str(),
                 url.error().text().c_str());
    return Ok();
  }
  auto vec = embed_document(st, *url, **text);
  if (!vec) {
    std::fprintf(stderr, "resync_item_text: re-embed failed for %s: %s\n", item_id.c_str(), vec.error().text().c_str());
    return Ok();
  }
  (void)cat->put_embedding(item_id, *vec);  // a failed store keeps the old vector
  return Ok();
}

}  // namespace tessiva::app
