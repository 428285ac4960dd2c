#pragma once
// Driving the transcript pipeline by hand: a small batch of pending items, one item, one forced item,
// and putting an item's transcript back to pending.
#include "api/router.h"

namespace tarnwicket::api {

void register_transcript_routes(Router& r);

}  // namespace tarnwicket::api
