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

}  // namespace

Result<void> update_people_text(core::Catalog& cat, const std::string& item_id) {
  TRY_ASSIGN(rows, cat.faces_of_item(item_id));
  TRY_ASSIGN(subjects, subjects_of_item(cat, item_id));
  const auto text = people_text_of(*rows, *subjects);
  if (auto r = cat.db().run("UPDATE media SET people_text = ?1 WHERE id = ?2", text, item_id); !r) return r;
  if (cat.db().changes() == 0) return Ok();  // not in the catalog
  return cat.reindex_item(item_id);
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
  return resync_people_text_and_reembed(*cat, http, embed_url, item_id);
}

Result<void> resync_people_text_and_reembed(core::Catalog& cat, const HttpClient& http, const std::string& embed_url,
                                            const std::string& item_id) {
  TRY_ASSIGN(text, refresh_text(cat, item_id));
  if (!*text) return Ok();
  auto vec = embed_text(http, embed_url, **text);
  if (!vec) {
    std::fprintf(stderr, "resync_people_text_and_reembed: failed for %s: %s\n", item_id.c_str(),
                 vec.error().text().c_str());
    return Ok();
  }
  (void)cat.put_embedding(item_id, *vec);  // a failed store keeps the old vector
  return Ok();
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
