// The one place that knows every subsystem: each adds its command handlers
// here, so one look shows where a subsystem is wired to the page.
#include "app/enrich/enrich_run.h"
#include "app/enrich/queue_commands.h"
#include "app/enrich/scan_counts.h"
#include "app/enrich/video_face_scan.h"
#include "app/engine/embed.h"
#include "app/engine/engine.h"
#include "app/engine/models.h"
#include "app/engine/sysperf.h"
#include "app/engine/processes.h"
#include "app/library/albums.h"
#include "app/library/captions.h"
#include "app/library/export.h"
#include "app/library/library.h"
#include "app/library/upkeep.h"
#include "app/media/cache_commands.h"
#include "app/people/cluster_commands.h"
#include "app/people/face_assignment.h"
#include "app/people/face_review.h"
#include "app/people/face_scans.h"
#include "app/people/face_visibility.h"
#include "app/people/item_detection.h"
#include "app/people/people_listings.h"
#include "app/people/people_reset.h"
#include "app/people/progression_command.h"
#include "app/people/subject_commands.h"
#include "app/people/subject_edits.h"
#include "app/people/subject_merge.h"
#include "app/runtime/dispatch.h"
#include "app/share/share_commands.h"
#include "app/shell/catalog_health.h"
#include "app/shell/ui_log.h"
#include "app/shell/updater.h"

namespace tessiva::app {

// Passes one registry through the registration function of each subsystem, grouped as media,
// engine, library, people, enrich, face scans, share and shell. Each function adds its own command
// names with their handlers, as ui_log.cpp and updater.cpp do through r.add. The handlers there
// have file-local names, so the registration call is what connects them to the page. A new
// subsystem needs both its header among the includes and its call here; a call left out still
// compiles, and its commands are simply not registered.
void register_all_commands(CommandRegistry& r) {
  // media
  register_media_cache_commands(r);
  // engine
  register_engine_commands(r);
  register_models_commands(r);
  register_sysperf_commands(r);
  register_engine_process_commands(r);
  register_embed_commands(r);
  // library
  register_library_index_commands(r);
  register_library_browse_commands(r);
  register_library_search_commands(r);
  register_album_commands(r);
  register_export_commands(r);
  register_maintenance_commands(r);
  register_caption_commands(r);
  // people
  register_subject_face_commands(r);
  register_people_listing_commands(r);
  register_face_assignment_commands(r);
  register_subject_edit_commands(r);
  register_subject_merge_commands(r);
  register_people_reset_commands(r);
  register_face_visibility_commands(r);
  register_face_review_commands(r);
  register_cluster_commands(r);
  register_item_detection_commands(r);
  register_progression_commands(r);
  // enrich
  register_enrich_queue_commands(r);
  register_enrich_run_commands(r);
  register_scan_count_commands(r);
  // library-wide face scans
  register_face_scan_commands(r);
  register_video_scan_commands(r);
  // share
  register_share_commands(r);
  // shell
  register_ui_log_commands(r);
  register_catalog_health_commands(r);
  // Adds check_for_update, update_check_enabled, set_update_check_enabled and send_feedback. The
  // launch-time check does not pass through the registry: launch_update_check is called directly
  // and answers with an event.
  register_updater_commands(r);
}

}  // namespace tessiva::app
