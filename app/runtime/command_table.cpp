// The table of the page's commands: names, modes and argument keys and kinds,
// in the order the arguments are read.
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/runtime/dispatch.h"

namespace tessiva::app {

namespace {

// Stands for a required JSON string in the rows below. What each kind accepts is decided by
// convert() in dispatch.cpp; for this one null is refused, and so is a missing key.
constexpr ArgKind T = ArgKind::Text;
// A required array in which each element must be a string. One wrong element refuses the whole
// argument, while an empty array passes.
constexpr ArgKind L = ArgKind::TextList;
constexpr ArgKind C = ArgKind::Count;
// Like a count, but capped at 4294967295. A larger number is refused, not cut down to 32 bits.
constexpr ArgKind P = ArgKind::ProcessId;
// Takes integers as well as fractions and narrows them to float. The argument check sets no range,
// so a handler receives negative or very large numbers as they come.
constexpr ArgKind X = ArgKind::Coordinate;
// Must be sent, and as a real boolean: 0, 1 and null are all refused.
constexpr ArgKind F = ArgKind::Flag;
// A missing key and an explicit null both arrive as an empty optional. An empty string is still a
// present value, so handlers can tell "not sent" from "sent empty".
constexpr ArgKind OT = ArgKind::OptText;
// A missing key and null both become plain false, so a handler cannot tell them from a false that
// was sent.
constexpr ArgKind OF = ArgKind::OptFlag;
// The mode only picks the pool in invoke_handler: sync_lane() for this one, commands() otherwise.
// run_command ignores it and runs the handler on the calling thread.
constexpr CommandMode SYNC = CommandMode::Sync;
constexpr CommandMode ASYNC = CommandMode::Async;

// Command names are 9 to 28 bytes long; anything else is not looked up.
constexpr size_t MIN_COMMAND_NAME = 9;
// Both bounds follow the table: "thumbnail" has 9 bytes and "restore_dismissed_lookalikes" has 28.
// Widen them when adding a shorter or longer name, or find_command returns null for it and its
// handler is refused at registration.
constexpr size_t MAX_COMMAND_NAME = 28;

// Built once on first use and never changed afterwards. Pointers to its rows are handed out and
// kept by queued tasks, so rows must not move or go away. Argument order within a row decides
// which error the page sees first; the order of the rows does not affect lookup.
const std::vector<CommandSpec>& table() {
  static const std::vector<CommandSpec> specs = {
      // ---- Synchronous commands
      {"index_folder", SYNC, {{"path", T}}},
      {"index_paths", SYNC, {{"paths", L}}},
      {"reprocess_folder", SYNC, {{"path", T}}},
      {"list_media", SYNC, {{"offset", C}, {"limit", C}, {"filter", OT}, {"oldestFirst", OF}}},
      {"catalog_stats", SYNC, {}},
      {"export_bundle", SYNC, {{"paths", L}, {"destDir", T}}},
      {"face_subject_names", SYNC, {{"faceIds", L}}},
      {"recheck_subject_faces", SYNC, {{"subjectId", T}}},
      {"retry_failed", SYNC, {{"ids", L}}},
      {"cancel_enrichment", SYNC, {}},
      {"reset_counts", SYNC, {}},
      {"secs_per_photo", SYNC, {}},
      {"log_ui_error", SYNC, {{"message", T}, {"stack", OT}}},
      {"open_logs", SYNC, {}},
      {"cancel_share", SYNC, {}},
      // ---- Application shell
      {"catalog_health", ASYNC, {}},
      {"check_for_update", ASYNC, {}},
      {"update_check_enabled", ASYNC, {}},
      {"set_update_check_enabled", ASYNC, {{"on", F}}},
      {"send_feedback", ASYNC, {{"kind", T}, {"email", T}, {"message", T}}},
      // ---- Media library
      {"search_hints", ASYNC, {}},
      {"months_present", ASYNC, {}},
      {"list_albums", ASYNC, {}},
      {"find_missing_files", ASYNC, {}},
      {"find_duplicates", ASYNC, {}},
      {"geo_media", ASYNC, {}},
      {"reset_library", ASYNC, {}},
      {"search_media", ASYNC, {{"query", T}, {"limit", C}, {"albumId", OT}, {"month", OT}}},
      {"similar_media", ASYNC, {{"id", T}, {"limit", C}}},
      {"on_this_day", ASYNC, {{"limit", C}}},
      {"media_card", ASYNC, {{"itemId", T}}},
      {"filter_item_ids", ASYNC, {{"filter", OT}}},
      {"thumbnail", ASYNC, {{"path", T}}},
      {"video_poster", ASYNC, {{"path", T}}},
      {"video_playable", ASYNC, {{"path", T}}},
      {"forget_item", ASYNC, {{"id", T}}},
      {"forget_items", ASYNC, {{"ids", L}}},
      {"remove_missing", ASYNC, {{"ids", L}}},
      {"unforget_path", ASYNC, {{"path", T}}},
      {"update_media_text", ASYNC, {{"id", T}, {"description", OT}, {"transcript", OT}}},
      {"create_album", ASYNC, {{"name", T}}},
      {"rename_album", ASYNC, {{"albumId", T}, {"name", T}}},
      {"delete_album", ASYNC, {{"albumId", T}}},
      {"add_to_album", ASYNC, {{"albumId", T}, {"itemIds", L}}},
      {"remove_from_album", ASYNC, {{"albumId", T}, {"itemIds", L}}},
      {"set_album_cover", ASYNC, {{"albumId", T}, {"itemId", OT}}},
      {"album_share_set", ASYNC, {{"albumId", T}}},
      {"share_set_for_ids", ASYNC, {{"itemIds", L}}},
      // ---- Local AI engine
      {"engine_status", ASYNC, {}},
      {"engine_processes", ASYNC, {}},
      {"system_performance", ASYNC, {}},
      {"gpu_users", ASYNC, {}},
      {"models_status", ASYNC, {}},
      {"download_models", ASYNC, {}},
      {"reload_engine", ASYNC, {}},
      {"backfill_embeddings", ASYNC, {}},
      {"kill_engine_process", ASYNC, {{"pid", P}}},
      // ---- Enrichment
      {"start_enrichment", ASYNC, {}},
      {"understand_one", ASYNC, {{"id", T}, {"context", OT}}},
      // ---- People
      {"list_subjects", ASYNC, {}},
      {"ignored_faces", ASYNC, {}},
      {"verify_faces", ASYNC, {}},
      {"reset_people", ASYNC, {}},
      {"restore_dismissed_lookalikes", ASYNC, {}},
      {"unscanned_image_count", ASYNC, {}},
      {"unscanned_video_count", ASYNC, {}},
      {"outdated_count", ASYNC, {}},
      {"rerun_outdated", ASYNC, {}},
      {"detect_faces_all", ASYNC, {}},
      {"scan_videos_for_faces", ASYNC, {}},
      {"cluster_unassigned_faces", ASYNC, {}},
      {"repropagate_all", ASYNC, {}},
      {"faces_for_item", ASYNC, {{"itemId", T}}},
      {"faces_of_subject", ASYNC, {{"subjectId", T}}},
      {"face_thumb", ASYNC, {{"faceId", T}}},
      {"create_subject_from_faces", ASYNC, {{"faceIds", L}, {"kind", T}, {"name", T}}},
      {"create_subject_from_face", ASYNC, {{"faceId", T}, {"kind", T}, {"name", T}}},
      {"assign_faces_bulk", ASYNC, {{"faceIds", L}, {"subjectId", T}}},
      {"assign_face_to_subject", ASYNC, {{"faceId", T}, {"subjectId", T}}},
      {"unassign_face", ASYNC, {{"faceId", T}}},
      {"set_subject_cover", ASYNC, {{"subjectId", T}, {"faceId", OT}}},
      {"rename_subject", ASYNC, {{"subjectId", T}, {"name", T}}},
      {"delete_subject", ASYNC, {{"subjectId", T}}},
      {"merge_subjects", ASYNC, {{"fromId", T}, {"intoId", T}}},
      {"reject_subject_for_faces", ASYNC, {{"faceIds", L}, {"subjectId", T}}},
      {"ignore_faces", ASYNC, {{"faceIds", L}}},
      {"restore_faces", ASYNC, {{"faceIds", L}}},
      {"delete_faces", ASYNC, {{"faceIds", L}}},
      {"face_review_queue", ASYNC, {{"limit", C}}},
      {"suggestions_for_subject", ASYNC, {{"subjectId", T}, {"limit", C}}},
      {"list_unassigned_faces", ASYNC, {{"limit", C}}},
      {"subject_progression", ASYNC, {{"subjectId", T}}},
      {"detect_faces_now", ASYNC, {{"itemId", T}}},
      {"detect_pets_now", ASYNC, {{"itemId", T}}},
      {"add_manual_region", ASYNC, {{"itemId", T}, {"x", X}, {"y", X}, {"w", X}, {"h", X}, {"kind", T}}},
      // ---- Sharing
      {"list_shares", ASYNC, {}},
      {"easysend_key", ASYNC, {}},
      {"share_bundle", ASYNC, {{"paths", L}, {"password", OT}, {"note", OT}, {"albumId", OT}}},
      {"remember_share", ASYNC, {{"url", T}, {"manageUrl", OT}, {"note", OT}, {"albumId", OT}}},
      {"forget_share", ASYNC, {{"shortCode", T}}},
      {"album_shares", ASYNC, {{"albumId", T}}},
      {"set_easysend_key", ASYNC, {{"key", T}}},
  };
  // The reference matters: command_specs() makes a span over this vector, which would dangle if a
  // copy were returned.
  return specs;
}

}  // namespace

std::span<const CommandSpec> command_specs() { return table(); }

// Exact, case-sensitive lookup; null means the page has no such command. The pointer refers to the
// static table, so callers may keep it without owning it.
const CommandSpec* find_command(std::string_view name) {
  // An empty or overlong name is turned away before it is hashed.
  if (name.size() < MIN_COMMAND_NAME || name.size() > MAX_COMMAND_NAME) return nullptr;
  // Built on the first name of a plausible length, then only read, so threads can share it without
  // a lock. table() is complete before this map is, so it is also destroyed after it.
  static const auto index = [] {
    std::unordered_map<std::string_view, const CommandSpec*> m;
    // emplace keeps the first entry, so if two rows had the same name the later one would not be
    // found here.
    for (const auto& s : table()) m.emplace(s.name, &s);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace tessiva::app
