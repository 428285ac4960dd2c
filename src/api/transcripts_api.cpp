/*
 * Lets a client run the transcript pipeline by request and passes its results back as JSON. The
 * handlers hold no state and call the pipeline directly, so an answer waits until the call
 * returns.
 */
#include "api/transcripts_api.h"

#include "media/pipeline.h"
#include "util/errors.h"

namespace tarnwicket::api {

namespace {

Response process(Request& rq) {
    // The bounds of 1 to 20 are applied before the cast, so narrowing to int cannot lose anything.
    const int limit = static_cast<int>(rq.query_int("limit", 5, Bounds{1, 20}));
    return ok(media::process_pending(limit));
}

Response process_one(Request& rq) {
    const long long id = rq.path_int("item_id");
    ojson out;
    out["item_id"] = id;
    out["status"] = media::process_one_item(id);
    return ok(std::move(out));
}

// Answers with the pipeline's status, source and message as they are; a status that tells of a
// failure is not turned into an HTTP error here.
Response force(Request& rq) {
    const auto r = media::force_transcribe_one(rq.path_int("item_id"));
    ojson out;
    out["status"] = r.status;
    out["source"] = r.source;
    out["message"] = r.message;
    return ok(std::move(out));
}

Response reset(Request& rq) {
    const long long id = rq.path_int("item_id");
    // False from the pipeline is answered as an unknown item.
    if (!media::reset_transcript(id)) throw NotFound("item not found");
    ojson out;
    out["item_id"] = id;
    out["reset"] = true;
    return ok(std::move(out));
}

}  // namespace

void register_transcript_routes(Router& r) {
    r.post("/api/transcripts/process", process);
    r.post("/api/items/{item_id}/transcript", process_one);
    r.post("/api/items/{item_id}/force_transcribe", force);
    r.post("/api/items/{item_id}/reset_transcript", reset);
}

}  // namespace tarnwicket::api
