// subject_progression: build_progression's frames as the reply.
#include "app/people/progression_command.h"

#include "app/people/progression.h"

namespace tessiva::app {

namespace {

Result<JsonText> subject_progression_command(AppState& st, const Args& args) {
  // Fails only when the catalog does: failed photos are just logged to standard error, and a
  // subject with no dated faces gives an empty array.
  TRY_ASSIGN(frames, build_progression(st, args.text("subjectId")));
  return progression_json(*frames);
}

}  // namespace

void register_progression_commands(CommandRegistry& r) { r.add("subject_progression", &subject_progression_command); }

}  // namespace tessiva::app
